"""Path policies of parallel workers: which files all workers share and which each worker gets
a copy of. A pattern is a glob of absolute paths."""


def share_path(pattern):
    from vorn.sensor.j4 import j4

    return j4.share_path(pattern)


def isolate_path(pattern):
    from vorn.sensor.j4 import j4

    return j4.isolate_path(pattern)
