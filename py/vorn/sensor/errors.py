"""Exceptions and warnings the engine raises or reports into user code."""


class VornAssertionError(AssertionError):
    """A test broke a rule the engine enforces (for example an unmarked guarded access)."""


class VornRequestImportWarning(UserWarning):
    """A module was imported while an application process served a test request."""
