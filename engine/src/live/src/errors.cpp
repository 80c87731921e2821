/*
 * Builds the display text of a module error from its kind, adding the subject where the message
 * names one.
 */
#include "live/errors.h"

namespace vorn::live {

std::string ModuleError::text() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("Module not found: {}:{}", reason, subject);
    case Kind::MemberOfExternal: return "Member of external module";
    case Kind::PathConflict: return "Module path conflict";
    case Kind::LiveImportFailed: return fmt::format("Live import failed: {}", subject);
    case Kind::BadSyntax: return "Cannot parse module: bad syntax";
  }
  // A kind without a case above gets an empty text.
  return {};
}

}  // namespace vorn::live
