/*
 * Names session roles for messages and ends the process on calls a role does not serve.
 */
#include "run/session.h"

#include <fmt/format.h>

namespace vorn::run {

std::string_view session_type_name(SessionType type) {
  switch (type) {
    case SessionType::MasterSession:
      return "MasterSession";
    case SessionType::Vassal:
      return "Vassal";
    case SessionType::Poisoned:
      return "PoisonedSession";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

void wrong_role(std::string_view operation, SessionType type) {
  fatal(fmt::format("Unexpected {} call on {}", operation, session_type_name(type)));
}

void session_poisoned() { fatal("session poisoned"); }

}  // namespace vorn::run
