"""A table read on one line of a branch: only the callers taking the branch read it."""
DEFAULT_PORTS = {"http": 80, "https": 443}


def port(scheme, explicit=None):
    if explicit is None:
        return DEFAULT_PORTS[scheme]
    return explicit
