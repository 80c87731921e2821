/*
 * Turns graph failures into typed errors and checks names: the cycle and task-failure factories
 * format the readable message while they still hold the data, then move the paths or failures into
 * the error for callers that want the parts.
 */
#include "scheduler/dag.h"

namespace vorn::scheduler {

std::string dag_list_notation(std::span<const std::string_view> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

DagError DagError::invalid_name(std::string_view name) {
  return DagError(DagErrorKind::InvalidName,
                  fmt::format("invalid name '{}': a name is not empty, has no '.' and does not start with '_'", name));
}

DagError DagError::duplicate_name(std::string_view name) {
  return DagError(DagErrorKind::DuplicateName, fmt::format("duplicate name '{}'", name));
}

DagError DagError::foreign_item(std::string item) {
  return DagError(DagErrorKind::ForeignItem, fmt::format("{} belongs to another dag", item));
}

DagError DagError::cycle(std::vector<std::string> paths) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  DagError e(DagErrorKind::Cycle, fmt::format("tasks in or behind a dependency cycle: {}", dag_list_notation(views)));
  e.paths_ = std::move(paths);
  return e;
}

DagError DagError::task_failed(std::vector<DagFailure> failures) {
  std::string text;
  for (const DagFailure& f : failures) {
    if (!text.empty()) text += '\n';
    text += fmt::format("task {} failed: {}", f.path, f.message);
  }
  DagError e(DagErrorKind::TaskFailed, std::move(text));
  e.failures_ = std::move(failures);
  return e;
}

void dag_validate_name(std::string_view name) {
  // The empty test must come first, since front() needs a character. Dots join the parts of a path
  // and a run adds its own "_end" task to an axis, so names with either form could collide with
  // generated paths.
  if (name.empty() || name.find('.') != std::string_view::npos || name.front() == '_')
    throw DagError::invalid_name(name);
}

}  // namespace vorn::scheduler
