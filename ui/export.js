// Conversation export: filled by the export work.
