// Keeps a library target non-empty while its directory has no other source.
