"""Stand-in for the vantrel command-line tool, for developing and testing the desktop shell."""

__version__ = "0.1.3"
