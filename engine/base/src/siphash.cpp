/*
 * One-shot hashing: each call builds a fresh hasher from the key, writes the whole input and
 * finishes, so calls share no state.
 */
#include "base/siphash.h"

namespace vorn {
namespace {

// Borrows the characters without copying them; the span must not outlive the text.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

uint64_t siphash13(std::span<const uint8_t> data, SipKey key) {
  SipHasher13 h(key);
  h.write(data);
  return h.finish();
}

uint64_t siphash24(std::span<const uint8_t> data, SipKey key) {
  SipHasher24 h(key);
  h.write(data);
  return h.finish();
}

u128 siphash24_128(std::span<const uint8_t> data, SipKey key) {
  SipHasher24_128 h(key);
  h.write(data);
  return h.finish128();
}

// The span argument selects the byte overload, so this does not recurse.
uint64_t siphash13(std::string_view text, SipKey key) { return siphash13(bytes_of(text), key); }
uint64_t siphash24(std::string_view text, SipKey key) { return siphash24(bytes_of(text), key); }
u128 siphash24_128(std::string_view text, SipKey key) { return siphash24_128(bytes_of(text), key); }

}  // namespace vorn
