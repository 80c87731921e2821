// Load state of a file module.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace vorn::live {

// Stored in one byte. FileModule::finish_load sets one of the last two values: FailedExec when it
// gets no list of immutable symbols, FinishedExec otherwise.
enum class ModuleState : uint8_t {
  Parsing = 0,
  OnTarjanStack = 1,
  CodeLoaded = 2,
  Executing = 3,
  FailedExec = 4,
  FinishedExec = 5,
};

constexpr std::string_view module_state_name(ModuleState s) {
  switch (s) {
    case ModuleState::Parsing: return "Parsing";
    case ModuleState::OnTarjanStack: return "OnTarjanStack";
    case ModuleState::CodeLoaded: return "CodeLoaded";
    case ModuleState::Executing: return "Executing";
    case ModuleState::FailedExec: return "FailedExec";
    case ModuleState::FinishedExec: return "FinishedExec";
  }
  // Reached only by a value outside the enum, such as one cast from 9.
  return "?";
}

}  // namespace vorn::live

template <>
struct fmt::formatter<vorn::live::ModuleState> : fmt::formatter<std::string_view> {
  // Parsing of the format spec is inherited from string_view, so width and alignment work on state
  // names.
  template <class Ctx>
  auto format(vorn::live::ModuleState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::live::module_state_name(s), ctx);
  }
};
