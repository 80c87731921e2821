// Module errors (a lookup's failure, kept in result caches) and the session error.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::live {

// A failed module lookup or load. A value: lookups cache it and hand out copies.
struct ModuleError {
  enum class Kind : uint8_t {
    NotFound,              // "Module not found: {reason}:{subject}"
    MemberOfExternal,      // "Member of external module"
    PathConflict,          // "Module path conflict"
    LiveImportFailed,      // "Live import failed: {detail}"
    BadSyntax,             // "Cannot parse module: bad syntax"
  };
  Kind kind;
  std::string reason;   // NotFound
  std::string subject;  // NotFound; the detail of LiveImportFailed

  static ModuleError not_found(std::string reason, std::string subject) {
    return {Kind::NotFound, std::move(reason), std::move(subject)};
  }
  static ModuleError member_of_external() { return {Kind::MemberOfExternal, {}, {}}; }
  static ModuleError path_conflict() { return {Kind::PathConflict, {}, {}}; }
  static ModuleError live_import_failed(std::string detail) { return {Kind::LiveImportFailed, {}, std::move(detail)}; }
  static ModuleError bad_syntax() { return {Kind::BadSyntax, {}, {}}; }

  std::string text() const;
  // The variant name with its fields: NotFound { name: "a.b", reason: "get_module_by_name" },
  // ExternalParent, ModulePathConflict, Live("…"), BadSyntax.
  std::string debug() const;
  friend bool operator==(const ModuleError&, const ModuleError&) = default;
};

enum class ErrorCode : uint8_t {
  Message,     // a plain message
  ModuleLoad,  // "Module load error: {}"
};

// The session error.
class Error : public vorn::Error {
 public:
  static Error message(std::string text) { return Error(ErrorCode::Message, std::move(text)); }
  static Error module_load(const ModuleError& e);
  ErrorCode code() const { return code_; }

 private:
  Error(ErrorCode code, std::string text) : vorn::Error(std::move(text)), code_(code) {}
  ErrorCode code_;
};

}  // namespace vorn::live

template <>
struct fmt::formatter<vorn::live::ModuleError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::live::ModuleError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
