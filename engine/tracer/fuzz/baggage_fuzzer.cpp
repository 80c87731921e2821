// The baggage decoder and the run-context parsers on any text: no crash, and what decodes
// survives a round trip through the encoder and the parsers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracer/otel.h"

namespace t = vorn::tracer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : t::decode_baggage(text)) {
    // A run-context value comes back exactly through escape, encode and decode.
    const auto back = t::decode_baggage(t::encode_baggage({{std::string(t::kRunContextKey), t::escape_run_context(v)}}));
    if (back.size() != 1 || back[0].first != t::kRunContextKey || back[0].second != v) abort();
    const auto [a, b, c] = t::parse_run_context(v);
    t::PropagateContext ctx{a, b, c};
    if (const auto formatted = ctx.format_run_context()) {
      if (t::parse_run_context(*formatted) != std::tuple{a, b, c}) abort();
    }
    (void)k;
  }
  if (const auto scope = t::parse_coverage_scope(text)) {
    if (scope->first == 0 || scope->first > (uint64_t{1} << 53) - 1) abort();
    const auto again = t::parse_coverage_scope(std::to_string(scope->first) + ":" + scope->second);
    if (!again || *again != *scope) abort();
  }
  return 0;
}
