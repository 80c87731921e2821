// The session class of a process that a test started (a server, a script run by the
// launcher): the live Python session over the engine's application session, which links the
// process to the job's master, one "subproc" span for the whole process, and the entry module.
// Also the launcher's question whether an entry point belongs to the repository at all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorn::run {
class AppSession;
}

namespace vorn::j4 {

// The class "AppSessionJ4". Null with the Python error set.
PyTypeObject* app_session_j4_type();
// `is_entrypoint_in_repo(entrypoint, is_module)`.
PyMethodDef* is_entrypoint_in_repo_def();

// The application name from a raw name: one trailing ".main" goes, then only the last two
// dotted components stay.
std::string app_name_from_raw(std::string_view raw);
// The raw name of a script: its directory's last component, ".", its stem ("__main__" without
// one); the stem alone when the directory has no last component.
std::string script_raw_name(const std::string& script_path);

// The process's application session object, or null (a pytest process). Set once.
const void* active_app_session_j4();

}  // namespace vorn::j4
