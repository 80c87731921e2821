#include "graph_serde/core/deep_stack.h"

#include <pthread.h>

#include <cstring>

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

struct Start {
  void (*fn)(void*);
  void* ctx;
};

void* thread_main(void* p) {
  const Start& s = *static_cast<Start*>(p);
  t_on_deep_stack = true;
  s.fn(s.ctx);
  return nullptr;
}

}  // namespace

bool on_deep_stack() { return t_on_deep_stack; }

uint32_t deep_max_depth() { return static_cast<uint32_t>(kStackBytes / kBytesPerLevel); }
uint32_t deep_max_write_nesting() { return deep_max_depth() / kLevelsPerWrittenObject; }

namespace detail {

void run_on_deep_stack(void (*fn)(void*), void* ctx) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("deep stack: pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, kStackBytes) != 0) fatal("deep stack: stack size refused");
  Start start{fn, ctx};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw IoError(IoErrorKind::OutOfMemory,
                  fmt::format("cannot start the graph codec's thread: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
}

}  // namespace detail
}  // namespace vorn::graph_serde
