/*
 * Chooses between handing back a dynamically imported module as it is and wrapping it in a proxy
 * tied to its source file. The session lock is taken twice, for the setting and for the module
 * lookup. Between the two, the name and origin are read from the Python object without it, since
 * attribute reads can run Python code. The proxy is created after the second guard has ended.
 */
#include "j4/dynamic_import.h"

#include <optional>
#include <string>
#include <variant>

#include "base/log.h"
#include "env/workspace.h"
#include "j4/bind/internal_error.h"
#include "j4/pyobject_proxy.h"
#include "j4/session_j4.h"
#include "live/file_module.h"
#include "py_source/py_session.h"

namespace vorn::j4 {
namespace {

constexpr const char* kDynamicImportLog = "vorn::j4::session";

bool collect_dynamic_imports(py_source::PySession& session) {
  const env::Workspace& ws = session.workspace();
  // The current project decides, else the last one listed; with no project at all the setting
  // counts as off.
  const env::ProjectRef& p =
      ws.current_project ? ws.current_project : (ws.projects.empty() ? env::ProjectRef() : ws.projects.back());
  return p ? p->config.collect_dynamic_imports : false;
}

}  // namespace

OwnedRef wrap_dynamic_import(SessionJ4& s, PyObject* module) {
  {
    py_source::PySessionLock::Guard g = s.lock();
    if (!collect_dynamic_imports(*g)) return OwnedRef::borrow(module);
  }
  const std::string name = text_attr(module, "__name__");
  std::optional<std::string> origin;
  std::string origin_shown;
  {
    OwnedRef spec = OwnedRef::steal(PyObject_GetAttrString(module, "__spec__"));
    try {
      // A missing spec or an origin that is not text is not fatal: the error ends up in the trace
      // text and the lookup goes by name.
      if (!spec) throw PyErrAlreadySet();
      origin = text_attr(spec.get(), "origin");
      origin_shown = "Ok(\"" + *origin + "\")";
    } catch (const PyErrAlreadySet&) {
      origin_shown = "Err(" + take_py_err_text() + ")";
    }
  }
  log::trace(kDynamicImportLog, "Wrapping dynamically imported module: {} from {}", name, origin_shown);
  live::FileModule* file = nullptr;
  {
    py_source::PySessionLock::Guard g = s.lock();
    std::optional<py_source::ModuleResult> found;
    // Origins such as "built-in" or "frozen" are no paths, so only absolute ones are tried.
    if (origin && !origin->empty() && origin->front() == '/') {
      try {
        const pgraph::ModuleInit hint{name, g->live->root_env, 0};
        found = g->get_module_by_path(g->workspace().resolve_path(*origin), hint);
        // An error from the path lookup is dropped here; only a failure by name becomes the
        // ImportError.
        if (std::holds_alternative<live::ModuleError>(*found)) found.reset();
      } catch (const std::exception&) {
        found.reset();  // outside every root: looked up by name
      }
    }
    if (!found) found = g->get_module_by_name(pgraph::ModuleInit{name, g->live->root_env, 0});
    if (const auto* e = std::get_if<live::ModuleError>(&*found)) {
      const std::string text = e->text();
      PyErr_SetString(PyExc_ImportError, text.c_str());
      throw PyErrAlreadySet();
    }
    py_source::PySourceModule* source = std::get<py_source::PyModuleRef>(*found).as_source();
    if (source == nullptr) return OwnedRef::borrow(module);
    source->core().inner->flags |= 1;  // used through dynamic attribute access
    file = source->file.get();
  }
  return create_pyobject_proxy(s, module, *file);
}

}  // namespace vorn::j4
