// Objects a forked child inherits from its parent and must never clean up (the parent's
// connections, locks, thread handles and queues): kept reachable for the rest of the
// process, so that leak checkers do not count them.
#pragma once

#include <memory>

namespace vorn {

// Lock-free: a lock could be held by a parent thread that does not exist in the child.
void keep_forever(std::shared_ptr<const void> what);

// Takes ownership of a heap object and keeps it.
template <class T>
void keep_forever_ptr(T* what) {
  if (what) keep_forever(std::shared_ptr<const void>(std::unique_ptr<T>(what)));
}

}  // namespace vorn
