// Headers take fmt/core.h, whose format_to() calls fmt's vformat_to template as instantiated in
// the shared libfmt. That library is built by GCC, and clang mangles the instantiation's name
// differently, so a clang build (the fuzzers') finds no definition: it gets its own here.
#if defined(__clang__)
#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
