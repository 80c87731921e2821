#include "graph_serde/core/deep_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::graph_serde {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define VORN_DEEP_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_DEEP_STACK_ASAN 1
#endif
#endif

// The sanitizers track each thread's stack and would take a switch to another stack on the
// same thread for corruption: under them every call goes to a parked thread.
#if defined(VORN_DEEP_STACK_ASAN) || defined(__SANITIZE_THREAD__)
#define VORN_DEEP_STACK_THREADS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_DEEP_STACK_THREADS_ONLY 1
#endif
#endif

// Address space reserved for the stack; pages are committed only where the stack reaches.
// Bytes one nesting level may take, with margin: a level costs a few hundred bytes optimized,
// about 2 KiB unoptimized with AddressSanitizer's larger frames.
#if defined(VORN_DEEP_STACK_ASAN)
constexpr uint64_t kStackBytes = uint64_t{8} << 30;
constexpr uint64_t kBytesPerLevel = 4096;
#else
constexpr uint64_t kStackBytes = uint64_t{4} << 30;
constexpr uint64_t kBytesPerLevel = 2048;
#endif
// A written shared object takes several frames (reference, record, container).
constexpr uint32_t kLevelsPerWrittenObject = 4;

thread_local bool t_on_deep_stack = false;

// A parked deep-stack thread and the one call it is given at a time. Starting a thread per
// call (a clone, the reservation, a join, scheduling a new thread) costs far more than a small
// write, which a worker pays per test; parked threads are reused instead.
struct Slot {
  pthread_t thread{};
  std::mutex mu;
  std::condition_variable cv;
  void (*fn)(void*) = nullptr;
  void* ctx = nullptr;
  bool done = false;
  bool quit = false;
};

// At most this many threads stay parked; callers beyond them (concurrent calls) get threads
// that end after their call.
constexpr size_t kMaxParked = 4;

// Ends a slot's thread (parked, or back from its call) and frees the slot.
void retire(Slot* slot) {
  {
    std::lock_guard lock(slot->mu);
    slot->quit = true;
    slot->cv.notify_all();
  }
  pthread_join(slot->thread, nullptr);
  delete slot;
}

// Never destroyed: parked threads outlive static destruction. The engine forks with its own
// threads stopped, so a fork ends the parked threads first; the child starts its own.
struct Pool {
  std::mutex mu;
  std::vector<Slot*> parked;
};
Pool& pool() {
  static Pool* p = [] {
    auto* created = new Pool();
    ::pthread_atfork(
        [] {
          Pool& q = pool();
          q.mu.lock();
          for (Slot* s : q.parked) retire(s);
          q.parked.clear();
        },
        [] { pool().mu.unlock(); }, [] { pool().mu.unlock(); });
    return created;
  }();
  return *p;
}

void* thread_main(void* p) {
  auto* slot = static_cast<Slot*>(p);
  t_on_deep_stack = true;
  std::unique_lock lock(slot->mu);
  for (;;) {
    slot->cv.wait(lock, [&] { return slot->fn != nullptr || slot->quit; });
    if (slot->fn == nullptr) return nullptr;
    void (*fn)(void*) = std::exchange(slot->fn, nullptr);
    lock.unlock();
    fn(slot->ctx);
    lock.lock();
    slot->done = true;
    slot->cv.notify_all();
  }
}

Slot* start_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("deep stack: pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, kStackBytes) != 0) fatal("deep stack: stack size refused");
  auto* slot = new Slot();
  const int rc = pthread_create(&slot->thread, &attr, thread_main, slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete slot;
    throw IoError(IoErrorKind::OutOfMemory, fmt::format("cannot start the graph codec's thread: {}", std::strerror(rc)));
  }
  return slot;
}

#if !defined(VORN_DEEP_STACK_THREADS_ONLY)
// The deep stack of the calling thread itself: a reservation of its own that the thread
// switches to for the call and back from at its end. Handing the call to a parked thread and
// waiting for it costs two wake-ups, and a thread parked while a test ran wakes on a core
// that went idle meanwhile: tenths of a millisecond per test in a worker. A forked child
// keeps the mapping with the thread that made it.
struct Fiber {
  char* mapping = nullptr;  // its lowest page the guard, the stack above it
  size_t mapped = 0;
  bool failed = false;  // no room for it: calls go to the parked threads
  ucontext_t callee{};
  ucontext_t caller{};
  void (*fn)(void*) = nullptr;
  void* ctx = nullptr;

  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber() {
    if (mapping != nullptr) ::munmap(mapping, mapped);
  }

  bool map() {
    if (mapping != nullptr) return true;
    if (failed) return false;
    const size_t guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t total = kStackBytes + guard;
    void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (p == MAP_FAILED || ::mprotect(p, guard, PROT_NONE) != 0) {
      if (p != MAP_FAILED) ::munmap(p, total);
      failed = true;
      return false;
    }
    mapping = static_cast<char*>(p);
    mapped = total;
    return true;
  }
  char* stack() const { return mapping + (mapped - kStackBytes); }
};

thread_local Fiber t_fiber;

void fiber_main() {
  Fiber& f = t_fiber;
  f.fn(f.ctx);
}  // returns to `caller` through uc_link

// False when the thread's stack could not be reserved.
bool run_on_own_fiber(void (*fn)(void*), void* ctx) {
  Fiber& f = t_fiber;
  if (!f.map()) return false;
  // Taken afresh on each call: the call runs with the caller's signal mask of the moment.
  if (::getcontext(&f.callee) != 0) fatal("deep stack: getcontext failed");
  f.callee.uc_stack.ss_sp = f.stack();
  f.callee.uc_stack.ss_size = kStackBytes;
  f.callee.uc_link = &f.caller;
  f.fn = fn;
  f.ctx = ctx;
  ::makecontext(&f.callee, fiber_main, 0);
  t_on_deep_stack = true;
  const int rc = ::swapcontext(&f.caller, &f.callee);
  t_on_deep_stack = false;
  if (rc != 0) fatal("deep stack: swapcontext failed");
  return true;
}
#endif

}  // namespace

bool on_deep_stack() { return t_on_deep_stack; }

uint32_t deep_max_depth() { return static_cast<uint32_t>(kStackBytes / kBytesPerLevel); }
uint32_t deep_max_write_nesting() { return deep_max_depth() / kLevelsPerWrittenObject; }

void init_deep_stack_pool() { (void)pool(); }

namespace detail {

void run_on_deep_stack(void (*fn)(void*), void* ctx) {
#if !defined(VORN_DEEP_STACK_THREADS_ONLY)
  if (run_on_own_fiber(fn, ctx)) return;
#endif
  Pool& p = pool();
  Slot* slot = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (!p.parked.empty()) {
      slot = p.parked.back();
      p.parked.pop_back();
    }
  }
  if (slot == nullptr) slot = start_thread();
  {
    std::unique_lock lock(slot->mu);
    slot->ctx = ctx;
    slot->done = false;
    slot->fn = fn;
    slot->cv.notify_all();
    slot->cv.wait(lock, [&] { return slot->done; });
  }
  {
    std::lock_guard lock(p.mu);
    if (p.parked.size() < kMaxParked) {
      p.parked.push_back(slot);
      return;
    }
  }
  retire(slot);
}

}  // namespace detail
}  // namespace vorn::graph_serde
