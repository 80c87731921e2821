"""Warnings collected on behalf of the engine, attributed to a file and line of the project."""
import warnings


def collect_warning(category, message, filename, lineno):
    warnings.warn_explicit(message, category, filename, lineno)
