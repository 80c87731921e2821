"""Durable key-value entries in SQLite: (kind, key) -> (value, metadata, timestamp)."""

import logging
import sqlite3
import time

from .kvproto import KvItem
from .sqlitefile import set_aside

log = logging.getLogger("vorn.kv")


def now_micros():
    return time.time_ns() // 1000


class KvStore:
    """One SQLite file; every operation is a single committed transaction.

    Callers use one store from one thread at a time (the key-value service's storage
    thread), so a try-put's read-compare-write cannot interleave with another write.
    """

    def __init__(self, path):
        self.path = path
        try:
            self._open()
        except sqlite3.DatabaseError as e:
            if isinstance(e, sqlite3.OperationalError):
                raise  # cannot open or lock it: moving it aside would not help
            self._move_aside(e)
            self._open()

    def _open(self):
        self.db = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        try:
            self._init()
        except BaseException:
            self.db.close()
            raise

    def _move_aside(self, error):
        """The entries are a cache of what runs saved: a damaged file is set aside (for a
        look at it) and the store starts empty rather than failing every later run."""
        aside = set_aside(self.path)
        log.warning("key-value store %s is damaged (%s); moved to %s, starting with no entries",
                    self.path, error, aside)

    def _recover(self, error):
        self.db.close()
        self._move_aside(error)
        self._open()

    def _guarded(self, op, *args):
        try:
            return op(*args)
        except sqlite3.DatabaseError as e:
            if type(e) is not sqlite3.DatabaseError:  # locked, full, a constraint: not damage
                raise
            self._recover(e)
            return op(*args)

    def _init(self):
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS entries ("
            " kind INTEGER NOT NULL,"
            " key BLOB NOT NULL,"
            " value BLOB NOT NULL,"
            " metadata BLOB NOT NULL,"
            " timestamp INTEGER NOT NULL,"
            " PRIMARY KEY (kind, key))")

    def close(self):
        self.db.close()

    def get(self, kind, key):
        return self._guarded(self._get, kind, key)

    def put(self, kind, item: KvItem):
        return self._guarded(self._put, kind, item)

    def try_put(self, kind, expected_md, item: KvItem):
        return self._guarded(self._try_put, kind, expected_md, item)

    def _get(self, kind, key):
        row = self.db.execute(
            "SELECT value, metadata, timestamp FROM entries WHERE kind = ? AND key = ?",
            (kind, bytes(key))).fetchone()
        if row is None:
            return None
        return KvItem(bytes(key), bytes(row[0]), bytes(row[1]), row[2])

    def _put(self, kind, item: KvItem):
        self.db.execute(
            "INSERT OR REPLACE INTO entries (kind, key, value, metadata, timestamp) VALUES (?, ?, ?, ?, ?)",
            (kind, item.key, item.value, item.metadata, now_micros()))

    def _try_put(self, kind, expected_md, item: KvItem):
        """Stores item when the stored metadata equals expected_md (an absent entry has
        empty metadata). Returns None when applied, else the entry stored now; when nothing
        is stored and expected_md is not empty, that is an empty entry under the key."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            current = self._get(kind, item.key)
            stored_md = current.metadata if current else b""
            if stored_md != bytes(expected_md):
                self.db.execute("COMMIT")
                return current if current else KvItem(bytes(item.key), b"")
            self._put(kind, item)
            self.db.execute("COMMIT")
            return None
        except BaseException:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
            raise
