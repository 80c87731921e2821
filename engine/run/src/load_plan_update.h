// The load plan derived from the selection marks: which directories the vassals collect,
// which modules they load, and how long loading takes. Run after every baseline is loaded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace vorn::env {
class Workspace;
}
namespace vorn::lpath {
struct LogicalPath;
}

namespace vorn::run {

class TestSelector;

// Sets `in_scope` on the registry's tests of the test scope's modules and fills the load
// plan's `names`, `collect_paths`, `eta_all` and `eta_loaded`. A module counts as changed
// when no baseline found it without unit changes, or when a baseline's walk reached it (its
// tests may depend on what changed: a parametrize list imported from a changed module).
void update_load_plan(TestSelector& selector, const env::Workspace& workspace);

// The absolute directory of a logical path; none when its root has no directory here.
using AbsPathFn = std::function<std::optional<std::filesystem::path>(const lpath::LogicalPath&)>;
void update_load_plan(TestSelector& selector, const AbsPathFn& abs_path);

}  // namespace vorn::run
