// Terminal habits of the composer: the input history, "!" commands run in the conversation's
// folder or container, the project's own commands and skills, and the context-size chip. Empty
// until that work lands. It will provide as hooks the functions the send path, the composer
// popup and the chat router call (running a "!" command, keeping the history, the shell's
// answers, the project's commands); each name joins the hooks table in app/hooks.js together
// with its first caller.
'use strict';
