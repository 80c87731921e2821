#include "j4/proxy_session.h"

#include <atomic>

#include "j4/bind/internal_error.h"

namespace vorn::j4 {
namespace {

// Written once when the session is built, before any hook can run; read without a lock.
std::atomic<ProxySession*> g_active{nullptr};

}  // namespace

ProxySession* active_proxy_session() { return g_active.load(std::memory_order_acquire); }

void set_active_proxy_session(ProxySession* session) { g_active.store(session, std::memory_order_release); }

ProxySession& require_proxy_session() {
  ProxySession* s = active_proxy_session();
  if (s == nullptr) throw InternalError("SessionJ4 not installed");
  return *s;
}

}  // namespace vorn::j4
