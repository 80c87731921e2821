/*
 * Turns a module failure into text in two forms: a message for people, and a compact form that
 * names the case with its fields. The session error keeps only the finished message and a code, so
 * the failure's kind can't be read back from it.
 */
#include "live/errors.h"

#include "base/fmt_util.h"

namespace vorn::live {

Error Error::module_load(const ModuleError& e) {
  return Error(ErrorCode::ModuleLoad, fmt::format("Module load error: {}", e.text()));
}

std::string ModuleError::text() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("Module not found: {}:{}", reason, subject);
    case Kind::MemberOfExternal: return "Member of external module";
    case Kind::PathConflict: return "Module path conflict";
    case Kind::LiveImportFailed: return fmt::format("Live import failed: {}", subject);
    case Kind::BadSyntax: return "Cannot parse module: bad syntax";
  }
  return {};
}

std::string ModuleError::debug() const {
  switch (kind) {
    // Doubled braces are fmt's escape for literal ones. Subject comes before reason here, the
    // reverse of text().
    case Kind::NotFound: return fmt::format("NotFound {{ name: {}, reason: {} }}", debug_str(subject), debug_str(reason));
    case Kind::MemberOfExternal: return "ExternalParent";
    case Kind::PathConflict: return "ModulePathConflict";
    case Kind::LiveImportFailed: return fmt::format("Live({})", debug_str(subject));
    case Kind::BadSyntax: return "BadSyntax";
  }
  return {};
}

}  // namespace vorn::live
