// Encoding and decoding follow references by native recursion, and a valid graph can chain
// objects as deep as it is large (an import chain of modules whose body collectors reach the
// next one, a forward chain of static dependencies). The entry points of the data stream
// (`to_bytes`, `from_bytes`, `from_stored_bytes`) therefore run on a large stack: reserved
// address space that is committed only as deep as a graph actually nests, and the nesting
// limits are scaled to it there. The calling thread switches to a stack of its own for the
// call; under the sanitizers (which track one stack per thread), or where no such stack can
// be reserved, the call goes to a thread with that stack, parked between calls and reused.
// Code already on the deep stack runs in place.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn::graph_serde {

// True while running on the deep stack.
bool on_deep_stack();

// Nesting levels a decode may enter on the deep stack (on any other stack the session's
// `kMaxDepth` holds), and shared objects a writer may nest there.
uint32_t deep_max_depth();
uint32_t deep_max_write_nesting();

// Sets up the parked-thread pool (the sanitizers' way, and the fallback) and its fork handler
// now. A component that holds a lock around deep-stack calls and takes that lock in its own
// fork handler calls this before registering that handler: prepare handlers run in reverse
// order of registration, so its lock is then taken before the pool's.
void init_deep_stack_pool();

namespace detail {
// Runs `fn(ctx)` on the deep stack (the thread's own, else a parked thread's, waiting for
// it); `fn` must not throw.
void run_on_deep_stack(void (*fn)(void*), void* ctx);
}  // namespace detail

// Calls `fn` on the deep stack and returns its result; an exception it throws is rethrown
// here.
template <class Fn>
auto on_deep_stack(Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_deep_stack()) return fn();
  struct Ctx {
    Fn* fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  } ctx{&fn};
  detail::run_on_deep_stack(
      [](void* p) {
        auto& c = *static_cast<Ctx*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*c.fn)();
          } else {
            c.result.emplace((*c.fn)());
          }
        } catch (...) {
          c.error = std::current_exception();
        }
      },
      &ctx);
  if (ctx.error) std::rethrow_exception(ctx.error);
  if constexpr (!std::is_void_v<R>) return std::move(*ctx.result);
}

}  // namespace vorn::graph_serde
