#include "hub/transport.h"

#include <cstring>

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
  w.put_variant_index(static_cast<uint32_t>(k.kind));
  if (k.kind == ClientKey::Kind::App) {
    w.put(k.app);
  } else {
    w.put_varint(k.num);
  }
}

void decode(MsgReader& r, ClientKey& k) {
  k.kind = static_cast<ClientKey::Kind>(r.get_variant_index(3));
  if (k.kind == ClientKey::Kind::App) {
    k.num = 0;
    r.get(k.app);
  } else {
    k.num = r.get_varint<uint64_t>();
    k.app = Uuid();
  }
}

std::string errno_text(int err) {
  const char* name = strerrorname_np(err);
  char buf[256];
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

}  // namespace vorn::hub
