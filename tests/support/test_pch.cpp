// Compiles the shared test precompiled header once.
