"""Stand-in geometry module of the engine."""
