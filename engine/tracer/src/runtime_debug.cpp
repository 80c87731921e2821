/*
 * Prints the stacks of the process's other threads by making each thread report on itself. A dump
 * places one request per thread in a table of atomic slots, signals the threads, reads the raw
 * addresses from socket pairs and turns them into text. Whoever resets a slot to 0, handler or
 * dumping thread, owns the descriptor in it and must close it. install_thread_tracer has to run
 * before a dump, which otherwise skips the thread stacks. Database rows are gathered along the way
 * and sent at the end.
 */
#include "tracer/runtime_debug.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "infra/os_threads.h"
#include "infra/process.h"
#include "tracer/bounded_lock.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::tracer {

namespace {

constexpr size_t kSlots = 64;
constexpr int kMaxFrames = 256;
// (tid << 32) | descriptor; 0 = free. Taken back to 0 by exactly one party.
std::array<std::atomic<uint64_t>, kSlots> g_slots{};
std::atomic<int32_t> g_debug_stderr_fd{-1};

std::mutex& collectors_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::function<void()>>& collectors() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

// Set once a dump of this thread found the context lock taken: its later lines do not wait.
thread_local bool t_context_unavailable = false;

// libbacktrace is not thread-safe across states built concurrently on our side.
std::mutex g_symbolizer_mu;

struct Sym {
  std::optional<std::string> name;
  std::string file;
  int line = 0;
};

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return out.get();
  return name;
}

void ignore_error(void*, const char*, int) {}

// libbacktrace calls this once per function at the address, the innermost inlined one first;
// returning 0 asks for the next. A call without file and function adds nothing, which lets
// format_with try the symbol table.
int on_pcinfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;
  auto* syms = static_cast<std::vector<Sym>*>(data);
  Sym s;
  if (function != nullptr) s.name = demangle(function);
  if (file != nullptr) s.file = file;
  s.line = line;
  syms->push_back(std::move(s));
  return 0;
}

void on_syminfo(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  if (name == nullptr) return;
  static_cast<std::vector<Sym>*>(data)->push_back(Sym{demangle(name), "", 0});
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Interrupts the thread at any point, so it takes no mutex and leaves symbol lookup to the dumping
// thread. errno is restored on each way out, because the interrupted code may be about to read it.
void dump_thread_backtrace(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const uint64_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  uint64_t taken = 0;
  for (auto& slot : g_slots) {
    uint64_t v = slot.load(std::memory_order_acquire);
    // The exchange can lose to the dumping thread, which takes an unanswered slot back; the
    // descriptor is then no longer ours. A SIGUSR1 without a request finds no slot and returns.
    if (v != 0 && (v >> 32) == tid && slot.compare_exchange_strong(v, 0, std::memory_order_acq_rel)) {
      taken = v;
      break;
    }
  }
  if (taken == 0) {
    errno = saved_errno;
    return;
  }
  const int fd = static_cast<int32_t>(taken & 0xffffffffu);
  if (fd < 0) {
    errno = saved_errno;
    return;
  }
  void* frames[kMaxFrames];
  int n = 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc != nullptr && uc->uc_mcontext.gregs[REG_RIP] != 0) {
    // The interrupted instruction goes first, since format_with looks up the first address as it
    // is and the others one byte lower. The walk itself starts in this handler, so the handler's
    // own frames come next.
    frames[0] = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
    n = 1 + ::backtrace(frames + 1, kMaxFrames - 1);
  } else {
    n = ::backtrace(frames, kMaxFrames);
  }
  uint64_t addrs[kMaxFrames];
  for (int i = 0; i < n; ++i) addrs[i] = reinterpret_cast<uintptr_t>(frames[i]);
  const char* p = reinterpret_cast<const char*>(addrs);
  size_t left = static_cast<size_t>(n) * sizeof(uint64_t);
  // A write may be partial or interrupted, so it repeats until all is sent; another failure gives
  // up. The close that follows is what ends the reader's loop.
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  ::close(fd);
  errno = saved_errno;
}

void install_thread_tracer() {
  // The copy keeps dumps going to the present stderr even if descriptor 2 is redirected later.
  // While no copy exists, debug_write uses descriptor 2.
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    const int old = g_debug_stderr_fd.exchange(fd, std::memory_order_acq_rel);
    close_fd(old);
  }
  // The walker's first use loads libgcc_s: never inside a handler.
  void* one[1];
  ::backtrace(one, 1);
  struct sigaction sa {};
  sa.sa_sigaction = dump_thread_backtrace;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGUSR1, &sa, nullptr) != 0) throw Error("Cannot set SIGUSR1 handler");
}

void add_debug_collector(std::function<void()> collector) {
  // log_all_backtraces holds this lock while it runs the collectors, so a collector must not call
  // this function or start a dump: the mutex is not recursive.
  std::lock_guard lock(collectors_mu());
  collectors().push_back(std::move(collector));
}

void debug_write(std::string_view text, Tracer* tracer, std::vector<db::Log>& logs) {
  const int fd = g_debug_stderr_fd.load(std::memory_order_acquire);
  [[maybe_unused]] ssize_t ignored = ::write(fd < 0 ? STDERR_FILENO : fd, text.data(), text.size());
  if (tracer == nullptr) return;
  TraceContextRef ctx = current_trace_context();
  TraceContext::Lock lock(ctx->mu, std::defer_lock);
  // The dump runs when a thread is stuck, maybe holding this lock: then a row without a span.
  if (!t_context_unavailable && lock_within(lock, std::chrono::seconds(1))) {
    logs.push_back(ctx->create_log_impl("deadlock_handler", 30, std::string(text), {}).first);
    return;
  }
  t_context_unavailable = true;
  db::Log row;
  row.scope_name = "deadlock_handler";
  row.level = 30;
  row.msg = std::string(text);
  row.thread_id = static_cast<uint32_t>(infra::gettid());
  row.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  logs.push_back(std::move(row));
}

namespace {

// Per dump: modules loaded since the last one must be seen. Never freed (libbacktrace has
// no way to); it maps its memory rather than allocating from the heap.
backtrace_state* new_symbolizer() { return backtrace_create_state(nullptr, 1, ignore_error, nullptr); }

std::string format_with(backtrace_state* state, std::span<const uint64_t> addresses) {
  std::vector<uint64_t> addrs;
  for (uint64_t a : addresses)
    if (a != 0) addrs.push_back(a);
  if (addrs.empty()) return "<no frames>\n";
  std::string out;
  try {
    std::lock_guard lock(g_symbolizer_mu);
    size_t index = 0;
    for (size_t i = 0; i < addrs.size(); ++i) {
      const uintptr_t pc = addrs[i];
      // A return address points after its call: look up the call itself, except for the
      // interrupted instruction of the first entry.
      const uintptr_t lookup = i == 0 ? pc : pc - 1;
      std::vector<Sym> syms;
      if (state != nullptr) {
        backtrace_pcinfo(state, lookup, on_pcinfo, ignore_error, &syms);
        // An entry may have file and line but no name. The last entry is the function that really
        // contains the address, not an inlined one, so the name from the symbol table belongs to
        // it.
        if (syms.empty() || !syms.back().name) {
          std::vector<Sym> named;
          backtrace_syminfo(state, lookup, on_syminfo, ignore_error, &named);
          if (!named.empty()) {
            if (syms.empty()) syms.push_back(std::move(named.front()));
            else syms.back().name = std::move(named.front().name);
          }
        }
      }
      if (!syms.empty()) {
        // One address can give several lines: with g inlined into f it prints g, then f, and index
        // moves on by two. That is why index and i are counted apart.
        for (const Sym& s : syms) {
          out += fmt::format("{:4}: {}", index, s.name.value_or("<unknown>"));
          if (!s.file.empty() && s.line != 0) out += fmt::format("\n             at {}:{}", s.file, s.line);
          out += '\n';
          ++index;
        }
        continue;
      }
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != 0) {
        std::string_view f = info.dli_fname;
        const size_t slash = f.rfind('/');
        if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
        // Without symbols the offset in the module is printed, which does not depend on where it
        // was loaded: pc 0x7123 in a module based at 0x7000 gives +0x123.
        out += fmt::format("{:4}: {}+{:#x}\n", index, f, pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
      } else {
        out += fmt::format("{:4}: {:#x}\n", index, pc);
      }
      ++index;
    }
  } catch (const std::exception&) {
    out = "<symbolization panicked; raw addresses>\n";
    for (size_t i = 0; i < addrs.size(); ++i) out += fmt::format("{:4}: {:#x}\n", i, addrs[i]);
  }
  return out;
}

}  // namespace

std::string format_backtrace(std::span<const uint64_t> addresses) {
  backtrace_state* state = nullptr;
  {
    std::lock_guard lock(g_symbolizer_mu);
    // The lock must end before format_with, which takes the same mutex. Each call leaves one more
    // state behind, as states are not freed.
    state = new_symbolizer();
  }
  return format_with(state, addresses);
}

void log_all_backtraces() {
  Tracer* tracer = Tracer::current();
  if (tracer != nullptr && !tracer->sender().is_sending()) tracer = nullptr;
  std::vector<db::Log> logs;
  t_context_unavailable = false;
  const int32_t self = infra::gettid();
  debug_write(fmt::format("Logging backtraces triggered by tid {}, calling debug collectors\n", self), tracer, logs);
  {
    std::lock_guard lock(collectors_mu());
    for (const auto& c : collectors()) c();
  }
  std::vector<uint32_t> tids;
  struct sigaction cur {};
  // Another handler may have replaced ours, or none was installed, in which case SIGUSR1 would by
  // default end the process. tids then stays empty and the loops below do nothing.
  if (::sigaction(SIGUSR1, nullptr, &cur) != 0 || !(cur.sa_flags & SA_SIGINFO) ||
      cur.sa_sigaction != dump_thread_backtrace) {
    debug_write("SIGUSR1 is not handled by vorn, skipping native thread backtraces\n", tracer, logs);
  } else {
    tids = infra::get_current_process_tids();
    std::erase(tids, static_cast<uint32_t>(self));
  }
  debug_write(fmt::format("Logging backtraces for {} threads\n", tids.size()), tracer, logs);
  const int32_t pid = infra::get_current_pid();
  backtrace_state* symbolizer = nullptr;
  if (!tids.empty()) {
    std::lock_guard lock(g_symbolizer_mu);
    symbolizer = new_symbolizer();
  }
  struct Request {
    uint32_t tid;
    int ours;
    int theirs;
    size_t slot;
    uint64_t value;
  };
  // 150 threads go in batches of 64, 64 and 22. A batch is read to the end before the next starts,
  // and by then the slots it used have been given back.
  for (size_t start = 0; start < tids.size(); start += kSlots) {
    const size_t end = std::min(tids.size(), start + kSlots);
    std::vector<Request> placed;
    for (size_t i = start; i < end; ++i) {
      const uint32_t tid = tids[i];
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        debug_write(fmt::format("Cannot create pipe for tid={}: {}\n", tid, strerror(errno)), tracer, logs);
        continue;
      }
      // Thread 5 with descriptor 9 gives 0x500000009. A thread id is never 0, so the value cannot
      // look like a free slot.
      const uint64_t value = (uint64_t{tid} << 32) | static_cast<uint32_t>(sv[1]);
      bool ok = false;
      for (size_t s = 0; s < kSlots && !ok; ++s) {
        uint64_t expected = 0;
        if (g_slots[s].compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
          placed.push_back(Request{tid, sv[0], sv[1], s, value});
          ok = true;
        }
      }
      if (!ok) {
        ::close(sv[0]);
        ::close(sv[1]);
        debug_write(fmt::format("Backtrace slot table full, skipping tid={}\n", tid), tracer, logs);
      }
    }
    // Signals go out only after the slots are filled, since a handler that finds no request does
    // not look again. Sending all before reading lets the threads capture their stacks close
    // together.
    for (const Request& r : placed) {
      debug_write(fmt::format("Sending SIGUSR1 to thread {}\n", r.tid), tracer, logs);
      infra::send_signal_to_thread(pid, static_cast<int32_t>(r.tid), SIGUSR1);
    }
    for (const Request& r : placed) {
      debug_write(fmt::format("Reading thread info from tid={}\n", r.tid), tracer, logs);
      // A thread that blocks SIGUSR1 or has ended never closes its end, so without this the read
      // would wait forever. The five seconds hold for each read, and their expiry arrives as an
      // error.
      struct timeval tv {5, 0};
      ::setsockopt(r.ours, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string bytes;
      std::optional<int> error;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(r.ours, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
      }
      if (error) {
        debug_write(fmt::format("Cannot read thread info for tid={}: {}\n", r.tid, strerror(*error)), tracer, logs);
      } else {
        // Counts whole addresses only: 20 bytes give two. An answer of no bytes is printed as "<no
        // frames>".
        std::vector<uint64_t> addrs(bytes.size() / sizeof(uint64_t));
        if (!addrs.empty()) ::memcpy(addrs.data(), bytes.data(), addrs.size() * sizeof(uint64_t));
        debug_write(fmt::format("Thread info: tid={}\n{}", r.tid, format_with(symbolizer, addrs)), tracer, logs);
      }
      // When the exchange fails, the handler has the slot and closes its end itself, even after a
      // time-out here; closing it too could hit a descriptor number already reused.
      uint64_t expected = r.value;
      // The handler never came: its end is still ours to close.
      if (g_slots[r.slot].compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) ::close(r.theirs);
      ::close(r.ours);
    }
  }
  if (tracer != nullptr) tracer->sender().send_logs_direct(std::move(logs));
}

}  // namespace vorn::tracer
