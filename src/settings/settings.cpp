// Implementations follow in their own files.
