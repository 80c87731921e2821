/*
 * Implements the plain values a session transport passes around: client identities and the direct
 * hello with their binary encodings, the run secret, the transport error and a process-wide total
 * of receive waiting. An `encode` and its `decode` must read and write the same fields in the same
 * order. The secret travels from `generate` through `export_to_env` into the environment of
 * started processes, where `from_env` reads it back, and `matches` checks what a client presents.
 * The error factories turn lower-level failures into one type that keeps the I/O kind or errno
 * beside the text.
 */
#include "hub/transport.h"
#include "hub/receive_wait.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"

namespace vorn::hub {

std::string ClientKey::pretty() const {
  switch (kind) {
    case Kind::Vassal: return fmt::format("vassal #{}", num);
    case Kind::Worker: return fmt::format("worker #{}", num);
    case Kind::App: break;
  }
  return fmt::format("app[{}]", app);
}

std::pair<std::string, std::string> ClientKey::split() const {
  switch (kind) {
    case Kind::Vassal: return {"vassal", std::to_string(num)};
    case Kind::Worker: return {"worker", std::to_string(num)};
    case Kind::App: break;
  }
  return {"app", app.to_string()};
}

void encode(MsgWriter& w, const ClientKey& k) {
  // The kind goes first because it decides what follows: a UUID for an app, a varint number for
  // the others.
  w.put_variant_index(static_cast<uint32_t>(k.kind));
  if (k.kind == ClientKey::Kind::App) {
    w.put(k.app);
  } else {
    w.put_varint(k.num);
  }
}

void decode(MsgReader& r, ClientKey& k) {
  // The 3 is the number of kinds; a new one needs it raised here and a branch in both functions.
  k.kind = static_cast<ClientKey::Kind>(r.get_variant_index(3));
  if (k.kind == ClientKey::Kind::App) {
    // The field that is not on the wire is reset, so a reused key keeps nothing of its old
    // identity.
    k.num = 0;
    r.get(k.app);
  } else {
    k.num = r.get_varint<uint64_t>();
    k.app = Uuid();
  }
}

RunSecret RunSecret::generate() {
  RunSecret s;
  s.bytes_.resize(kLen);
  size_t at = 0;
  while (at < kLen) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `at`.
    const ssize_t n = getrandom(s.bytes_.data() + at, kLen - at, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed: no OS random source");
    }
    at += static_cast<size_t>(n);
  }
  return s;
}

std::optional<RunSecret> RunSecret::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) return std::nullopt;
  RunSecret s;
  s.bytes_.assign(bytes.begin(), bytes.end());
  return s;
}

std::optional<RunSecret> RunSecret::from_hex(std::string_view text) {
  if (text.size() != 2 * kLen) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  RunSecret s;
  s.bytes_.resize(kLen);
  for (size_t i = 0; i < kLen; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high digit first: "a7" gives 10 * 16 + 7 = 167.
    s.bytes_[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return s;
}

RunSecret RunSecret::from_env() {
  const char* v = std::getenv(std::string(kEnvVar).c_str());
  if (v == nullptr) return {};
  return from_hex(v).value_or(RunSecret{});
}

std::string RunSecret::to_hex() const { return vorn::to_hex(bytes_); }

bool RunSecret::matches(std::span<const uint8_t> presented) const {
  // The length is no secret; the bytes are compared without an early exit.
  if (presented.size() != bytes_.size()) return false;
  // The lengths are equal here, so an empty own secret means both are empty; the comparison is
  // then skipped, as the data pointers may be null.
  return bytes_.empty() || CRYPTO_memcmp(presented.data(), bytes_.data(), bytes_.size()) == 0;
}

void RunSecret::export_to_env() const {
  if (empty()) {
    ::unsetenv(std::string(kEnvVar).c_str());
    return;
  }
  check(::setenv(std::string(kEnvVar).c_str(), to_hex().c_str(), 1) == 0, "cannot set the run secret in the environment");
}

void encode(MsgWriter& w, const DirectHello& h) {
  w.put(h.hello);
  w.put(h.secret);
}

void decode(MsgReader& r, DirectHello& h) {
  r.get(h.hello);
  // Cleared first, so that a reused record does not keep an earlier secret when none follows the
  // hello.
  h.secret.clear();
  if (r.remaining() > 0) r.get(h.secret);
}

std::string errno_text(int err) {
  // Null for a number without a symbolic name; the number itself then takes the name's place.
  const char* name = strerrorname_np(err);
  char buf[256];
  // The GNU strerror_r may return a static string and leave `buf` untouched, so only the returned
  // pointer counts.
  const char* text = strerror_r(err, buf, sizeof buf);
  return name ? fmt::format("{}: {}", name, text) : fmt::format("{}: {}", err, text);
}

Error Error::io(const IoError& e) {
  Error out(ErrorKind::Io, fmt::format("IO error: {}", e.message()));
  out.io_kind_ = e.code();
  return out;
}

Error Error::io(IoErrorKind kind, std::string_view text) { return io(IoError(kind, std::string(text))); }

Error Error::from_errno(int err) {
  Error out(ErrorKind::Errno, fmt::format("Errno {}", errno_text(err)));
  out.errno_ = err;
  return out;
}

Error Error::generic(std::string context, std::exception_ptr cause) {
  if (cause) context += ": " + error_chain(cause);
  return Error(ErrorKind::Generic, std::move(context));
}

Error Error::encoding(const vorn::Error& e) { return Error(ErrorKind::Encoding, fmt::format("Ser/de error: {}", e.message())); }

Error Error::http(uint16_t status, std::string body) {
  return Error(ErrorKind::Http, fmt::format("HTTP {}: {}", status, body));
}

namespace {
// Relaxed order is enough: threads only add to this sum, and no other data is published through
// it.
std::atomic<int64_t> g_receive_wait_ns{0};
}  // namespace

std::chrono::nanoseconds receive_wait() { return std::chrono::nanoseconds(g_receive_wait_ns.load(std::memory_order_relaxed)); }

void detail::add_receive_wait(std::chrono::nanoseconds d) { g_receive_wait_ns.fetch_add(d.count(), std::memory_order_relaxed); }

}  // namespace vorn::hub
