// The privacy notice and its acceptance: filled by the privacy and accounts work.
