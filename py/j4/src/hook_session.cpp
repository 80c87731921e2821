/*
 * Keeps one process-wide pointer to the live session and runs the syntax-tree passes that rewrite
 * a module in place. The session must be installed before `require_hook_session` is called, which
 * throws otherwise; `inject_ast_hooks` takes its session as an argument instead.
 */
#include "j4/hook_session.h"

#include <atomic>

#include "j4/bind/internal_error.h"
#include "j4/ctor_injector.h"
#include "j4/registry_injector.h"
#include "live/file_module.h"
#include "pgraph/module_env.h"

namespace vorn::j4 {
namespace {

// Written once when the session is built, before any hook can run; read without a lock.
std::atomic<HookSession*> g_active{nullptr};

}  // namespace

HookSession* active_hook_session() { return g_active.load(std::memory_order_acquire); }

void set_active_hook_session(HookSession* session) { g_active.store(session, std::memory_order_release); }

HookSession& require_hook_session() {
  HookSession* s = active_hook_session();
  if (s == nullptr) throw InternalError("SessionJ4 not installed");
  return *s;
}

u128 module_hash_value(const pgraph::ModuleHash& hash) {
  u128 v = 0;
  // The first byte ends up most significant: bytes 01 02 alone would give 0x0102, so the integer
  // reads like the bytes in hex.
  for (uint8_t b : hash.bytes) v = (v << 8) | b;
  return v;
}

void inject_ast_hooks(HookSession& session, PyObject* tree, u128 module_hash) {
  if (session.detect_new_overrides()) {
    CtorInjector pass(module_hash, session.imports());
    pass.visit_mod(tree);
  }
  if (session.hires_registry_tracking()) {
    live::FileModule& module = session.module_by_hash(module_hash);
    if (!module.registry_elements.empty()) {
      RegistryInjector pass(session.imports(), module, module_hash);
      pass.handle_module(tree);
    }
  }
}

}  // namespace vorn::j4
