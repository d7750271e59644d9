// Question cards and plan approval: filled by the question cards work.
