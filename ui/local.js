// Conversations kept on this computer: moving idle conversations here, opening them, sending
// them back to the server, and the list they share with the server's conversations. Empty until
// that work lands. It will provide the hook `localSync` (the usage figures came: move what is
// due), and as hooks the functions the conversation list, the chat router and the handover
// call; each further name joins the hooks table in app/hooks.js together with its first caller.
'use strict';
