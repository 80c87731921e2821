"""A test package whose import builds a zone: its modules import it first."""
from kit.zones import UTC

HOME_ZONE = UTC
