// The side panel: filled by the side panel work.
