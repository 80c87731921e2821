"""Durable key-value entries in SQLite: (kind, key) -> (value, metadata, timestamp)."""

import sqlite3
import time

from .kvproto import KvItem


def now_micros():
    return time.time_ns() // 1000


class KvStore:
    """One SQLite file; every operation is a single committed transaction.

    Callers use one store from one thread at a time (the key-value service's storage
    thread), so a try-put's read-compare-write cannot interleave with another write.
    """

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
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
        row = self.db.execute(
            "SELECT value, metadata, timestamp FROM entries WHERE kind = ? AND key = ?",
            (kind, bytes(key))).fetchone()
        if row is None:
            return None
        return KvItem(bytes(key), bytes(row[0]), bytes(row[1]), row[2])

    def put(self, kind, item: KvItem):
        self.db.execute(
            "INSERT OR REPLACE INTO entries (kind, key, value, metadata, timestamp) VALUES (?, ?, ?, ?, ?)",
            (kind, item.key, item.value, item.metadata, now_micros()))

    def try_put(self, kind, expected_md, item: KvItem):
        """Stores item when the stored metadata equals expected_md (an absent entry has
        empty metadata). Returns None when applied, else the entry stored now; when nothing
        is stored and expected_md is not empty, that is an empty entry under the key."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            current = self.get(kind, item.key)
            stored_md = current.metadata if current else b""
            if stored_md != bytes(expected_md):
                self.db.execute("COMMIT")
                return current if current else KvItem(bytes(item.key), b"")
            self.put(kind, item)
            self.db.execute("COMMIT")
            return None
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
