// Conversations kept on this computer: filled by the local conversations work.
