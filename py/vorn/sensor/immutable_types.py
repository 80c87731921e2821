"""Types whose instances the engine may treat as immutable values.

Conservative on purpose: a type belongs here only when no instance can change after creation,
so that reading a module attribute bound to one never needs to be traced.
"""
import datetime
import decimal
import fractions
import pathlib
import re
import uuid


def get_immutable_types():
    return [
        bytes,
        range,
        datetime.date,
        datetime.datetime,
        datetime.time,
        datetime.timedelta,
        datetime.timezone,
        decimal.Decimal,
        fractions.Fraction,
        uuid.UUID,
        re.Pattern,
        pathlib.PurePath,
    ]
