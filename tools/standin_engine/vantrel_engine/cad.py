"""Stand-in CAD module of the engine."""
