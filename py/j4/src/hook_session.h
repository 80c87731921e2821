// What the syntax-tree passes and the class hooks need of the live Python session: its
// imported `ast` objects and hook objects, the two project settings that switch the passes on,
// file modules by hash, the live class symbol under the session lock, constructor
// instrumentation and the record of an instantiation. The live session implements it and
// installs itself as the process's active hook session; the test rig installs one over
// fixture modules analysed by source analysis.
//
// Entry point of the module loader: `inject_ast_hooks(session, tree, module_hash)` rewrites an
// `ast.Module` tree in place before it is compiled.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/u128.h"
#include "j4/bind/ref.h"

namespace vorn::live {
class FileModule;
}
namespace vorn::pgraph {
class CodeUnit;
class SymbolCore;
struct ModuleHash;
}  // namespace vorn::pgraph

namespace vorn::j4 {

struct SessionImports;
struct InjectorDefs;

// What the live symbol of a class definition says about hooking it.
enum class ClassSymbol {
  Missing,    // no live symbol: hooked anyway (warning)
  NotClass,   // the symbol opens no class body: hooked anyway (warning)
  TestScope,  // a test class or a base of one: left alone
  Class,
};

class HookSession {
 public:
  virtual ~HookSession() = default;

  virtual const SessionImports& imports() const = 0;
  virtual const InjectorDefs& injector_defs() const = 0;
  // Project settings: the class-hook pass, the registry pass.
  virtual bool detect_new_overrides() const = 0;
  virtual bool hires_registry_tracking() const = 0;

  // The file module of a hash; an unknown hash throws PyErrAlreadySet with an ImportError.
  virtual live::FileModule& module_by_hash(u128 module_hash) = 0;
  // The live symbol of `symbol` in `module`, looked up under the session lock.
  virtual ClassSymbol class_symbol(live::FileModule& module, pgraph::SymbolCore* symbol) = 0;
  // A constructor's code object with the probe of `unit`, or `code` itself when no probe fits.
  virtual OwnedRef instrument_ctor(live::FileModule& module, pgraph::CodeUnit* unit, PyObject* code) = 0;
  // A hooked class was instantiated: `unit` (its class body) is added to the current run
  // context's collector, if it has one, under the process-wide coverage lock. Never fails.
  virtual void record_instantiation(pgraph::CodeUnit* unit) = 0;
};

// The process's hook session (set once it is built), or null.
HookSession* active_hook_session();
void set_active_hook_session(HookSession* session);
// The active session; throws InternalError "SessionJ4 not installed" when there is none.
HookSession& require_hook_session();

// A module hash as the integer the inserted code carries (its display form read as hex).
u128 module_hash_value(const pgraph::ModuleHash& hash);

// Runs the class-hook pass when `detect_new_overrides` is set, then, when
// `hires_registry_tracking` is set and the module has registry elements, the registry pass.
// Throws PyErrAlreadySet with the first Python error (an unknown hash: ImportError, only when
// the registry pass is on). Needs the interpreter lock.
void inject_ast_hooks(HookSession& session, PyObject* tree, u128 module_hash);

}  // namespace vorn::j4
