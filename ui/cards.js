// Question cards and plan approval: the cards the assistant shows when it asks a question,
// proposes a plan or waits for an approval, and the plan chip of the composer. Empty until that
// work lands. It will provide as hooks the functions the conversation view and the chat router
// call (drawing and closing a card, expiring the cards of a finished turn, the plan chip); each
// name joins the hooks table in app/hooks.js together with its first caller.
'use strict';
