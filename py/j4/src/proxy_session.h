// What the registry helpers and the module proxy need of the live Python session: tagging
// registry values, recording registry and symbol reads into the running code's collector, the
// DictProxy class cache, and the session lock. The live session implements it and installs
// itself as the process's active session; the test rig installs a recording fake.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "base/u128.h"
#include "j4/bind/ref.h"

namespace vorn::live {
struct Symbol;
}

namespace vorn::j4 {

class VersionedAbi;

// What became of a read that wanted recording.
enum class ReadRecording {
  Recorded,         // a collector of the running code took it
  NoCollector,      // nothing records here, and nothing needs saying (the main root)
  MissingReported,  // nothing records here, and the run context wants that reported
};

class ProxySession {
 public:
  virtual ~ProxySession() = default;

  // ---- registry tracking. Called with the interpreter lock held.

  // Tags `value` with the registry element (module hash, local index). Values that cannot be
  // told apart by identity (str, int, bool, None, Ellipsis) are recorded as called at once
  // instead; an unknown element is only logged. Never fails.
  virtual void wrap_registry_elem(OwnedRef value, u128 module_hash, uint64_t local_index) = 0;
  // Whether any value of the dictionary is tagged. Python errors throw PyErrAlreadySet.
  virtual bool should_proxy_dict(PyObject* dict) = 0;
  // A value just read from a registry: records its element when it is tagged. Never fails.
  virtual void record_registry_element_access(PyObject* value) = 0;
  // The whole registry was used: records it recursively (the registry of its first tagged
  // value). Never fails.
  virtual void record_registry_full_access(PyObject* dict) = 0;

  // The generated DictProxy class of a registry type (borrowed), or null; and its insertion.
  virtual PyObject* dict_proxy_class(PyTypeObject* registry_type) = 0;
  virtual void set_dict_proxy_class(PyTypeObject* registry_type, OwnedRef cls) = 0;
  // collections.defaultdict, fetched once by the session.
  virtual PyObject* defaultdict_type() = 0;

  // ---- module proxies

  // The engine Python session's reentrant lock. Taking it may give up the interpreter lock
  // while waiting, so other Python threads can run in between: callers hold no pointers into
  // Python-visible state across it.
  virtual void lock_session() = 0;
  virtual void unlock_session() = 0;
  virtual const VersionedAbi& abi() const = 0;
  // Takes the session lock, makes sure the running code has a collector and records a read of
  // each symbol in it (none: only the collector question is asked).
  virtual ReadRecording record_symbol_reads(std::span<live::Symbol* const> symbols) = 0;
};

class SessionLockGuard {
 public:
  explicit SessionLockGuard(ProxySession& s) : s_(s) { s_.lock_session(); }
  ~SessionLockGuard() { s_.unlock_session(); }
  SessionLockGuard(const SessionLockGuard&) = delete;
  SessionLockGuard& operator=(const SessionLockGuard&) = delete;

 private:
  ProxySession& s_;
};

// The process's live session (set once it is built, never cleared), or null.
ProxySession* active_proxy_session();
void set_active_proxy_session(ProxySession* session);
// The active session; throws InternalError "SessionJ4 not installed" when there is none.
ProxySession& require_proxy_session();

}  // namespace vorn::j4
