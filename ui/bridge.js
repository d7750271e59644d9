// The window side of the local bridge: filled by the bridge work.
