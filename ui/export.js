// Conversation export: Markdown, a self-contained web page, the full record or the raw
// transcript, built from the stored history or from the transcript the server sends in parts.
// Empty until that work lands. It will provide as hooks the functions the chat router calls for
// the export's answers (a history page, a transcript part, a failure) and the title bar's export
// button; each name joins the hooks table in app/hooks.js together with its first caller.
'use strict';
