// The side panel: its frame (open, floating, resized), the activity records of the device's tool
// calls, the overview and output tabs, and the files, changes, undo and checkpoints of the
// conversation. Empty until that work lands. It will provide as hooks the functions the
// conversation view, the uploads and the shortcuts call (opening and redrawing the panel, the
// steps of a conversation in the cloud container, the panel's files); each name joins the hooks
// table in app/hooks.js together with its first caller.
'use strict';
