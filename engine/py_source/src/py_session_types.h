// The small types of the Python session that other headers hold or pass: a module handle,
// the session's configuration, and the lock that owns the session. Apart from py_session.h,
// whose session class is what most of the analysis costs to parse.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::env {
class Workspace;
}  // namespace vorn::env
namespace vorn::pgraph {
struct ModuleCore;
}  // namespace vorn::pgraph
namespace vorn::live {
struct ModuleRef;
}  // namespace vorn::live

namespace vorn::py_source {

class PySession;
struct PySourceModule;
struct PyBinaryModule;
class PyBinaryLoader;
struct PySessionContext;

// A module of the Python session. Absence is an optional, never a third variant.
struct PyModuleRef {
  std::variant<PySourceModule*, PyBinaryModule*> value;

  bool is_source() const { return value.index() == 0; }
  PySourceModule* as_source() const { return is_source() ? std::get<0>(value) : nullptr; }
  PyBinaryModule* as_binary() const { return is_source() ? nullptr : std::get<1>(value); }
  pgraph::ModuleCore& core() const;
  std::string_view name() const;
  live::ModuleRef live() const;
  std::optional<uint32_t>& tarjan_pos() const;
  // Enters a newly created module in the session's tables and binds it into `parent`.
  void bind_parents(PySession& session, std::optional<PyModuleRef> parent) const;
  friend bool operator==(const PyModuleRef& a, const PyModuleRef& b) { return a.value == b.value; }
};

// The interpreter environment a session runs in; written to ".vorn/venv.json".
struct PyVenv {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> last_import_dirs;
  std::array<uint32_t, 3> python_version{3, 11, 0};
  std::vector<std::string> bin_exts;  // without the leading dot, in the order tried
};

struct PySessionConfig {
  std::filesystem::path pytest_root;
  PyVenv venv;

  // The "venv.json" text: the four keys in order, two-space indent.
  std::string venv_json() const;
  // Writes ".vorn/venv.json" (replaced atomically) and ".vorn/.gitignore" of the main project
  // when it has a configuration file; failures are warnings.
  void save(const env::Workspace& workspace) const;
};

// A reentrant lock that owns its session: the owning thread may lock again; others wait.
class PySessionLock {
 public:
  explicit PySessionLock(std::unique_ptr<PySession> session);
  ~PySessionLock();

  class Guard {
   public:
    explicit Guard(PySessionLock& lock) : lock_(&lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }
    PySession& operator*() const { return *lock_->session_; }
    PySession* operator->() const { return lock_->session_.get(); }

   private:
    PySessionLock* lock_;
  };

  Guard lock();
  // The lock without waiting: none when another thread holds it.
  std::optional<Guard> try_lock();
  // The current count, for tests: 0 when nobody holds it.
  uint32_t count_for_owner() const;

 private:
  void unlock();
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  uint32_t count_ = 0;  // written by the owner only
  std::unique_ptr<PySession> session_;
};

// A plain handle to a heap-allocated lock, copied freely; valid while its creator keeps the
// allocation (`PySessionRef::create` hands the ownership back).
class PySessionRef {
 public:
  explicit PySessionRef(PySessionLock* lock) : lock_(lock) {}
  static std::pair<PySessionRef, std::unique_ptr<PySessionLock>> create(std::unique_ptr<PySession> session);
  PySessionLock::Guard lock() const { return lock_->lock(); }
  std::optional<PySessionLock::Guard> try_lock() const { return lock_->try_lock(); }

 private:
  PySessionLock* lock_;
};

}  // namespace vorn::py_source
