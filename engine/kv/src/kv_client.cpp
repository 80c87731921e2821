/*
 * Carries key-value requests over one TCP or TLS connection and hands the answers to callbacks.
 * put, get and try_put take a fresh id, build the request bytes and pass both to exchange, which
 * writes one frame, reads one frame into a reused buffer and has read_response judge it against
 * the id. A mutex keeps the exchanges of several threads apart, and a flag under it shuts the
 * client once stream and requests may no longer match. create finishes the TLS handshake before it
 * returns a client.
 */
#include "kv/kv_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include "env/runtime.h"

namespace vorn::kv {

struct KvClient::State {
  std::mutex mu;  // held for one whole exchange, the consumer's call included
  Conn conn;
  // Answers are read into one buffer for the client's life: its pages are faulted in once
  // (callers drop their client after use).
  FrameBuf rx;
  // Read and set under mu and never cleared, so one such failure shuts the client for good.
  bool broken = false;
  std::atomic<uint64_t> next_id{0};
  // Kept for the connection's life: the verification callback refers to them.
  std::shared_ptr<const env::TlsClientConfig> tls;
  std::unique_ptr<env::VerifyTarget> target;

  explicit State(Conn c) : conn(std::move(c)) {}
};

namespace {

// A host name or an IP address that a TLS server name can be made of.
bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  in6_addr a6;
  // An IPv6 literal is accepted here because its colons would fail the loop below; an IPv4 literal
  // passes that loop as labels made of digits.
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1) return true;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A trailing dot leaves label at 0 and is accepted: "a." passes, while "a..b" and a lone "."
  // fail in the loop, at a dot that follows an empty label.
  return label != 0 || host.size() > 1;
}

bool is_ip(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Wraps the exception being handled under `context` as Other.
[[noreturn]] void rethrow_other(std::string context) {
  // Must run inside a catch block, since the cause it wraps is the exception in flight.
  throw Error::other(vorn::Error::wrap(std::move(context)));
}

}  // namespace

KvClient::KvClient(std::unique_ptr<State> st) : st_(std::move(st)), creator_(::getpid()) {}

// The source is left without state and may only be destroyed; the destructor tests st_ for this
// case.
KvClient::KvClient(KvClient&& other) noexcept : st_(std::move(other.st_)), creator_(other.creator_) {}

KvClient::~KvClient() {
  if (st_ && ::getpid() != creator_) st_->conn.abandon();
}

KvClient KvClient::connect_tcp(std::string_view addr, StreamLimits limits) {
  UniqueFd fd;
  try {
    fd = kv::connect_tcp(addr, limits.connect_timeout);
  } catch (const IoError&) {
    rethrow_other("Connecting KV TCP");
  }
  return KvClient(std::make_unique<State>(Conn(std::move(fd), limits)));
}

KvClient KvClient::create(const env::RoleConfig& role_config, StreamLimits limits) {
  const std::string& addr = role_config.env.kv_addr;
  if (role_config.env.insecure) return connect_tcp(addr, limits);
  env::runtime_init();
  if (!role_config.tls) throw Error::other(fmt::format("Connecting KV TLS: {}: no TLS identity for the role", addr));
  std::shared_ptr<const env::TlsClientConfig> tls;
  try {
    tls = role_config.tls->dangerous_client_config();
  } catch (const IoError& e) {
    throw Error::io(e);
  }
  UniqueFd fd;
  try {
    fd = kv::connect_tcp(addr, limits.connect_timeout);
  } catch (const IoError&) {
    rethrow_other(fmt::format("Connecting KV TLS:TCP {}", addr));
  }
  size_t colon = addr.find(':');
  if (colon == std::string::npos) throw Error::other(fmt::format("Extracting KV TLS host: {}", addr));
  std::string host = addr.substr(0, colon);
  if (!valid_server_name(host)) {
    // Thrown just to be caught: rethrow_other needs an exception in flight to wrap as the cause.
    try {
      throw vorn::Error("invalid server name");
    } catch (const vorn::Error&) {
      rethrow_other(fmt::format("Extracting KV TLS servername: {} [host={}]", addr, host));
    }
  }
  // On the heap because apply receives its address: moving the pointer into State below leaves
  // that address unchanged. It holds a raw pointer to the verifier of tls, so State keeps tls as
  // well.
  auto target = std::make_unique<env::VerifyTarget>(env::VerifyTarget{tls->verifier.get(), host});
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, SslFree> ssl;
  try {
    if (!ctx || !tls->apply(ctx.get(), target.get())) throw vorn::Error("cannot apply the TLS client settings");
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) throw vorn::Error("SSL_new failed");
    // Without VERIFY_PEER a failed check of the server would only be recorded, not enforced.
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
    // SNI carries DNS names, not addresses, so a host given as an IP is connected without it.
    if (!is_ip(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) throw vorn::Error("cannot set the SNI name");
  } catch (const vorn::Error&) {
    rethrow_other(fmt::format("Connecting KV TLS: {} [host={}]", addr, host));
  }
  auto st = std::make_unique<State>(Conn(std::move(fd), std::move(ctx), std::move(ssl), limits));
  st->tls = std::move(tls);
  st->target = std::move(target);
  try {
    st->conn.handshake();
  } catch (const IoError&) {
    rethrow_other(fmt::format("Flush connecting KV TLS: {}", addr));
  }
  return KvClient(std::move(st));
}

bool KvClient::is_tls() const { return st_->conn.is_tls(); }

uint64_t KvClient::next_req_id() const { return st_->next_id.load(); }

// Ids are taken before the lock, so threads may send them out of numeric order; an answer is
// compared with the id of its own exchange, not with a sequence. A failed exchange uses up its id.
uint64_t KvClient::take_id() { return st_->next_id.fetch_add(1); }

void KvClient::check_process() const {
  if (pid_t now = ::getpid(); now != creator_) {
    throw Error::other(fmt::format(
        "KV client used in a forked child (pid {}): its connection belongs to process {}; connect again", now, creator_));
  }
}

void KvClient::exchange(Op op, uint64_t id, const std::vector<uint8_t>& request, const EntryFn& consumer) {
  // Before the lock: a parent thread may have held it at the fork.
  check_process();
  // The consumer runs under this lock and must not call the same client again: the mutex is not
  // recursive.
  std::lock_guard lock(st_->mu);
  if (st_->broken) {
    throw Error::io(IoError(IoErrorKind::NotConnected,
                            "KV connection unusable: an earlier exchange failed inside a frame; connect again"));
  }
  // After a time-out the late answer may still arrive and would be read as the answer to the next
  // request, so an IoError in either step marks the client broken.
  try {
    st_->conn.write_frame(request);
    st_->conn.read_frame(st_->rx);
  } catch (const IoError& e) {
    st_->broken = true;
    throw Error::io(e);
  }
  try {
    read_response(st_->rx.bytes(), op, id, consumer);
  } catch (const Error& e) {
    // A malformed or mismatched answer means the peer and this client disagree on the stream.
    if (e.code() == ErrorKind::Flatbuf || e.code() == ErrorKind::InvalidResponse) st_->broken = true;
    // NotFound and PutError come from a frame that was read whole and understood, so the client
    // stays usable after them.
    throw;
  }
}

void KvClient::put(EntryKind kind, Bytes key, Bytes value, Bytes metadata) {
  uint64_t id = take_id();
  // The empty consumer is not called: read_response returns from its Put branch first.
  exchange(Op::Put, id, build_put(id, kind, key, value, metadata), {});
}

void KvClient::get(EntryKind kind, Bytes key, const EntryFn& consumer) {
  uint64_t id = take_id();
  exchange(Op::Get, id, build_get(id, kind, key), consumer);
}

void KvClient::try_put(EntryKind kind, Bytes key, Bytes expected_md, Bytes value, Bytes metadata,
                       const EntryFn& on_current) {
  uint64_t id = take_id();
  exchange(Op::TryPut, id, build_try_put(id, kind, key, expected_md, value, metadata), on_current);
}

}  // namespace vorn::kv
