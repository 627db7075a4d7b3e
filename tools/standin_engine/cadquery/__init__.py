"""Stand-in for the CAD library the engine imports; it provides nothing."""
