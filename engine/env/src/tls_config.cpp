/*
 * Loads a TLS identity (certificate chain, private key, trust anchors) and builds client settings
 * from it. TlsConfig::load answers from a process-wide cache while the files are unchanged, and
 * otherwise goes through load_files to create, which parses and checks the texts. A client config
 * joins the identity with a verifier; apply puts both on an SSL_CTX, and in the handshake
 * verify_callback passes the server's chain to that verifier. The verifiers build on
 * WebPkiVerifier::check and differ in the names and stores they accept. Call add_public_roots
 * before building a config that needs public roots, because a config keeps the store current at
 * that moment.
 */
#include "env/tls_config.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <array>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "env/public_roots.h"
#include "env/runtime.h"

namespace vorn::env {

namespace fs = std::filesystem;
using detail::BioPtr;
using detail::EvpPkeyPtr;
using detail::SharedX509;
using detail::take_openssl_error;
using detail::X509Ptr;
using detail::X509StoreCtxPtr;
using detail::X509StorePtr;

namespace {

constexpr std::string_view kTlsConfigLog = "env::tls";

IoError invalid(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

// The BIO reads `text` in place without copying it, so the text must outlive the BIO.
BioPtr mem_bio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  check(bio != nullptr, "BIO_new_mem_buf failed");
  return bio;
}

// DER bytes of every CERTIFICATE block, in order; other blocks are skipped. A block that is
// not valid PEM throws `what` followed by the cause.
std::vector<std::vector<uint8_t>> certificate_blocks(std::string_view pem, std::string_view what) {
  std::vector<std::vector<uint8_t>> out;
  BioPtr bio = mem_bio(pem);
  // The end of the input is recognised by the last queued error, so errors left by earlier calls
  // must go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // No further BEGIN line is the normal end, also when no block was found at all; callers must
      // check for an empty result.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      throw invalid(fmt::format("{}: {}", what, take_openssl_error("malformed PEM block")));
    }
    // The bytes are only PEM-decoded here; whether they form a certificate shows in parse_der.
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

X509Ptr parse_der(const std::vector<uint8_t>& der, std::string_view what) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it consumed and accepts trailing data, so the end is compared: a
  // 900-byte certificate in a 910-byte block is refused.
  if (!cert || p != der.data() + der.size()) {
    throw invalid(fmt::format("{}: {}", what, take_openssl_error("trailing bytes after the certificate")));
  }
  return cert;
}

std::shared_ptr<X509_STORE> make_store() {
  X509_STORE* store = X509_STORE_new();
  check(store != nullptr, "X509_STORE_new failed");
  return std::shared_ptr<X509_STORE>(store, detail::X509StoreFree{});
}

// Never asks for a password: an encrypted key is refused rather than prompted for on a tty.
int no_password(char*, int, int, void*) { return 0; }

// Tells the errors that another name could cure from final ones such as an expired certificate.
bool is_name_mismatch(int err) {
  return err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// Adds every certificate of a PEM text, skipping what cannot be parsed or added.
void add_all_lenient(X509_STORE* store, std::string_view pem) {
  BioPtr bio = mem_bio(pem);
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      // The end-of-input test also stops the loop after a block cut off at the end of the text.
      if (end || BIO_eof(bio.get())) return;
      continue;  // a broken block: go on after it
    }
    // The store takes its own reference, so `cert` may be freed at the end of each round.
    X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();
  }
}

// Called from OpenSSL's C code, through which no C++ exception may pass; one becomes a failed
// verification. `arg` is the raw pointer given to apply, so the VerifyTarget must outlive every
// handshake on that context.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* target = static_cast<const VerifyTarget*>(arg);
  try {
    return target->verifier->verify(ctx, target->server_name) ? 1 : 0;
  } catch (...) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
}

}  // namespace

// ---- verifiers ----

int WebPkiVerifier::check(X509_STORE_CTX* ctx, std::optional<std::string_view> name) const {
  // An empty name would switch the name check off.
  if (name && name->empty()) return X509_V_ERR_HOSTNAME_MISMATCH;
  // Works on a context of its own, with roots_ and the certificates the server sent. The store of
  // the handshake's context plays no part, and one handshake can be checked several times with
  // different names or stores.
  X509StoreCtxPtr c(X509_STORE_CTX_new());
  if (!c || X509_STORE_CTX_init(c.get(), roots_.get(), X509_STORE_CTX_get0_cert(ctx),
                                X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
    ERR_clear_error();
    return X509_V_ERR_OUT_OF_MEM;
  }
  // The "ssl_server" profile makes OpenSSL require a certificate fit for server use; one
  // restricted to client authentication fails.
  X509_STORE_CTX_set_default(c.get(), "ssl_server");
  if (name) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(c.get());
    // The address parser needs a zero-terminated string, which a string_view does not promise.
    std::string n(*name);
    // An address is matched against the IP entries of the certificate, a name against
    // its DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str()) != 1) {
      // Not an address, such as "localhost": drop the parse error and match it as a host name.
      ERR_clear_error();
      if (X509_VERIFY_PARAM_set1_host(param, n.data(), n.size()) != 1) {
        ERR_clear_error();
        return X509_V_ERR_HOSTNAME_MISMATCH;
      }
    }
  }
  int ok = X509_verify_cert(c.get());
  int err = X509_STORE_CTX_get_error(c.get());
  ERR_clear_error();
  if (ok == 1) return X509_V_OK;
  // Callers judge by this code alone, so a failed verification must not return X509_V_OK.
  return err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err;
}

bool WebPkiVerifier::verify(X509_STORE_CTX* ctx, std::string_view server_name) const {
  int err = check(ctx, server_name);
  // `check` used a separate context, so the result is copied to the handshake's own for OpenSSL to
  // report.
  X509_STORE_CTX_set_error(ctx, err);
  return err == X509_V_OK;
}

// The same decision as verify, without logging or touching `ctx`, for use by AnyNameVerifier.
int CustomTlsVerifier::check(X509_STORE_CTX* ctx, std::string_view server_name) const {
  int err = inner_.check(ctx, server_name);
  if (err == X509_V_OK || !is_name_mismatch(err)) return err;
  return inner_.check(ctx, std::string_view(allowed_host_));
}

bool CustomTlsVerifier::verify(X509_STORE_CTX* ctx, std::string_view server_name) const {
  int err = inner_.check(ctx, server_name);
  if (err != X509_V_OK && is_name_mismatch(err)) {
    // Repeats the whole verification under the fallback name, since a name error says nothing
    // about the rest of the chain. If this fails too, its error replaces the first one.
    err = inner_.check(ctx, std::string_view(allowed_host_));
    if (err == X509_V_OK) {
      log::info(kTlsConfigLog, "Certificate verification succeeded for fallback hostname '{}' after failure for server name '{}'",
                allowed_host_, server_name);
    } else {
      log::error(kTlsConfigLog, "Certificate verification failed for both server name '{}' and fallback '{}': {}",
                 server_name, allowed_host_, X509_verify_cert_error_string(err));
    }
  }
  X509_STORE_CTX_set_error(ctx, err);
  return err == X509_V_OK;
}

std::string CustomTlsVerifier::debug() const {
  return fmt::format("CustomTlsVerifier {{ inner: {}, allowed_host: \"{}\" }}", inner_.debug(), allowed_host_);
}

bool AnyNameVerifier::verify(X509_STORE_CTX* ctx, std::string_view server_name) const {
  int err = named_.check(ctx, server_name);
  // Without a name, the chain must still lead to a root in own_'s store. When both checks fail,
  // the error of the named one is reported.
  if (err != X509_V_OK && own_.check(ctx, std::nullopt) == X509_V_OK) err = X509_V_OK;
  X509_STORE_CTX_set_error(ctx, err);
  return err == X509_V_OK;
}

std::string AnyNameVerifier::debug() const {
  return fmt::format("AnyNameVerifier({}, {})", named_.debug(), own_.debug());
}

bool TlsClientConfig::apply(SSL_CTX* ctx, const VerifyTarget* target) const {
  // Minimum and maximum are both TLS 1.3, so a server that offers only older versions fails the
  // handshake.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  // "set1" takes a reference of its own, so the config keeps its share of the store.
  SSL_CTX_set1_cert_store(ctx, roots.get());
  STACK_OF(X509)* extra = sk_X509_new_null();
  if (extra == nullptr) return false;
  // Starts at 1 because the leaf at index 0 is passed separately. Pushing takes no reference.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(extra, chain[i].get());
  // Takes its own references to the leaf, the key and the extra certificates; checks that
  // the key belongs to the leaf.
  int ok = SSL_CTX_use_cert_and_key(ctx, chain.front().get(), key.get(), extra, 1);
  // Frees the list only; the certificates in it still belong to `chain`.
  sk_X509_free(extra);
  if (ok != 1) return false;
  // Replaces OpenSSL's built-in chain verification, so the verifier's answer decides.
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<VerifyTarget*>(target));
  // Without it a failed check of the server is only recorded: every raw OpenSSL stream
  // built on these settings would accept any server.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

// ---- TlsConfig ----

namespace {

// What a load read, by the files' identities: a process loads one role's files several times
// (the daemon's health check, the role's clients), and configs built from one load share
// their connections (`TlsClientConfig::connection_key`), which spares a handshake.
struct FileStamp {
  // False, with every other field zero, when stat fails: two absences compare equal, and a file
  // that appears or vanishes changes the stamp.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  // Cannot be set back the way mtime can, so it reveals a rewrite that restored size and
  // modification time.
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link switched to another file yields another inode.
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

using TlsStamps = std::array<FileStamp, 3>;

TlsStamps stamps_of(const fs::path& dir) {
  // The order matters: load tests entries 1 and 2, the certificate and the key, by index.
  return {stamp_of(dir / "ca.crt"), stamp_of(dir / "tls.crt"), stamp_of(dir / "tls.key")};
}

struct LoadedTls {
  TlsStamps stamps;
  TlsConfig config;
};

// Guards g_loaded, whose keys are the directory paths as given.
std::mutex g_loaded_mu;
std::map<std::string, LoadedTls>* g_loaded = new std::map<std::string, LoadedTls>();  // never freed: read at exit

}  // namespace

TlsConfig TlsConfig::load(const fs::path& dir) {
  // Taken before the files are read and compared again afterwards. Stamps taken only afterwards
  // could file old contents under new stamps.
  const TlsStamps stamps = stamps_of(dir);
  // A lock another thread held across a fork is never taken again: the child loads afresh.
  {
    std::unique_lock lock(g_loaded_mu, std::try_to_lock);
    if (lock.owns_lock()) {
      auto it = g_loaded->find(dir.string());
      // The copy shares store, key and certificates with the cached config, so client configs from
      // both get equal connection keys. add_public_roots on the copy gives it a new store and
      // leaves the cached one alone.
      if (it != g_loaded->end() && it->second.stamps == stamps) return it->second.config;
    }
  }
  TlsConfig out = load_files(dir);
  // Files changed while they were read are not kept: the next load reads them again.
  if (stamps[1].exists && stamps[2].exists && stamps == stamps_of(dir)) {
    std::unique_lock lock(g_loaded_mu, std::try_to_lock);
    if (lock.owns_lock()) g_loaded->insert_or_assign(dir.string(), LoadedTls{stamps, out});
  }
  return out;
}

TlsConfig TlsConfig::load_files(const fs::path& dir) {
  std::string ca;
  fs::path ca_path = dir / "ca.crt";
  try {
    ca = read_file(ca_path, fmt::format("Cannot read {}", ca_path.string()));
  } catch (const IoError& e) {
    // Only a missing ca.crt is accepted; `ca` stays empty and create derives trust from tls.crt.
    // One that exists but cannot be read is an error, so the trust anchors do not change
    // unnoticed.
    if (e.code() != IoErrorKind::NotFound) throw;
  }
  fs::path crt_path = dir / "tls.crt";
  fs::path key_path = dir / "tls.key";
  std::string crt = read_file(crt_path, fmt::format("Cannot read {}", crt_path.string()));
  std::string key = read_file(key_path, fmt::format("Cannot read {}", key_path.string()));
  try {
    return create(crt, key, ca);
  } catch (const IoError& e) {
    // create knows only the texts, so the directory is added to its message here.
    throw IoError(e.code(), fmt::format("{} (in {})", e.message(), dir.string()));
  }
}

TlsConfig TlsConfig::create(std::string_view cert_pem, std::string_view key_pem, std::string_view ca_pem) {
  runtime_init();
  TlsConfig out;

  out.chain_der_ = certificate_blocks(cert_pem, "Cannot parse TLS cert");
  if (out.chain_der_.empty()) throw invalid("No certificate in tls.crt");
  // File order is kept, and the first certificate is taken as the leaf everywhere below.
  for (const auto& der : out.chain_der_) out.chain_.push_back(detail::share(parse_der(der, "Cannot parse TLS cert")));
  out.leaf_b64_ = base64_encode(out.chain_der_.front());

  // A given CA text alone supplies the anchors. Without one, a lone certificate must be
  // self-signed and anchors itself; in a longer chain everything after the leaf is an anchor, so
  // leaf, intermediate and root give two.
  std::vector<std::vector<uint8_t>> anchor_der;
  if (!ca_pem.empty()) {
    anchor_der = certificate_blocks(ca_pem, "Cannot parse CA cert");
    if (anchor_der.empty()) throw invalid("No ca.crt, and no issuer chain in tls.crt to derive trust from");
  } else if (out.chain_der_.size() == 1) {
    X509* leaf = out.chain_.front().get();
    // Checking the signature with the certificate's own public key is the test for self-signed;
    // dates and names are not looked at.
    if (X509_verify(leaf, X509_get0_pubkey(leaf)) != 1) {
      ERR_clear_error();
      throw invalid("No ca.crt, and tls.crt is not self-signed and carries no issuer chain to derive trust from");
    }
    anchor_der.push_back(out.chain_der_.front());
  } else {
    anchor_der.assign(out.chain_der_.begin() + 1, out.chain_der_.end());
  }

  out.own_roots_ = make_store();
  for (const auto& der : anchor_der) {
    SharedX509 anchor = detail::share(parse_der(der, "Cannot parse CA cert"));
    if (X509_STORE_add_cert(out.own_roots_.get(), anchor.get()) != 1) {
      throw invalid(fmt::format("Cannot add CA cert: {}", take_openssl_error()));
    }
    out.anchors_.push_back(std::move(anchor));
  }
  // Both point to one store until add_public_roots replaces roots_; own_roots_ keeps the anchors
  // alone.
  out.roots_ = out.own_roots_;

  BioPtr key_bio = mem_bio(key_pem);
  ERR_clear_error();
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
  if (!key) throw invalid(fmt::format("Cannot parse TLS key: {}", take_openssl_error("no private key")));
  // A mismatched pair is reported at load, before any connection is tried.
  if (X509_check_private_key(out.chain_.front().get(), key.get()) != 1) {
    ERR_clear_error();
    throw invalid("Cannot load private key: it does not belong to the leaf certificate of tls.crt");
  }
  // Given a null pointer, i2d_PrivateKey allocates the buffer itself, hence the OPENSSL_free
  // below.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) throw IoError(IoErrorKind::Other, fmt::format("Cannot load private key: {}", take_openssl_error()));
  out.key_der_.assign(der, der + len);
  OPENSSL_free(der);
  // release() hands the key over, so just the shared pointer frees it.
  out.key_ = std::shared_ptr<EVP_PKEY>(key.release(), detail::EvpPkeyFree{});
  return out;
}

std::optional<std::string> TlsConfig::leaf_cn() const {
  X509_NAME* subject = X509_get_subject_name(chain_.front().get());
  // -1 starts the search at the first entry; of several common names the first is used.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  // The bytes of these four types can be taken as UTF-8 text. Others, such as BMPString with two
  // bytes per character, would need converting and give no name.
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_IA5STRING: break;
    default: return std::nullopt;
  }
  // The length is passed explicitly, because an ASN.1 string may contain zero bytes.
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<size_t>(ASN1_STRING_length(value)));
  if (!utf8_valid(text)) return std::nullopt;
  return text;
}

void TlsConfig::add_public_roots() {
  // Fills a new store instead of extending the current one, which own_roots_ and client configs
  // built earlier may share.
  auto store = make_store();
  for (const auto& a : anchors_) X509_STORE_add_cert(store.get(), a.get());
  add_all_lenient(store.get(), detail::public_roots_pem());
  // OpenSSL's own variable, SSL_CERT_FILE, takes precedence over its default path.
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  try {
    add_all_lenient(store.get(), read_file(env_file ? env_file : X509_get_default_cert_file()));
  } catch (const IoError&) {
    // No readable system store: the built-in roots remain.
  }
  ERR_clear_error();
  roots_ = std::move(store);
}

// `check` names the verifier's kind; its other inputs are the stores named in the key.
std::shared_ptr<const TlsClientConfig> TlsConfig::client_config(std::shared_ptr<const ServerVerifier> verifier,
                                                                std::string_view check) const {
  auto c = std::make_shared<TlsClientConfig>();
  c->roots = roots_;
  c->chain = chain_;
  c->key = key_;
  c->verifier = std::move(verifier);
  // Made of addresses, not contents: configs from one cached load agree, and add_public_roots
  // changes the key through the new store. `check` must differ for each verifier kind, or a
  // connection accepted under looser rules could be shared with a stricter config.
  c->connection_key = fmt::format("{}:{}:{}:{}:{}", check, static_cast<const void*>(roots_.get()),
                                  static_cast<const void*>(own_roots_.get()), static_cast<const void*>(key_.get()),
                                  static_cast<const void*>(chain_.empty() ? nullptr : chain_.front().get()));
  return c;
}

std::shared_ptr<const TlsClientConfig> TlsConfig::build_client_config() const {
  return client_config(std::make_shared<WebPkiVerifier>(roots_), "webpki");
}

// Also accepts a server whose certificate carries kFallbackHost instead of the requested name.
std::shared_ptr<const TlsClientConfig> TlsConfig::client_config_to_web() const {
  return client_config(std::make_shared<CustomTlsVerifier>(WebPkiVerifier(roots_), std::string(kFallbackHost)),
                       "web");
}

// The check that ignores names uses own_roots_ only, so after add_public_roots a publicly issued
// certificate still needs the server's name or the fallback.
std::shared_ptr<const TlsClientConfig> TlsConfig::dangerous_client_config() const {
  return client_config(std::make_shared<AnyNameVerifier>(
                           CustomTlsVerifier(WebPkiVerifier(roots_), std::string(kFallbackHost)),
                           WebPkiVerifier(own_roots_)),
                       "any-name");
}

}  // namespace vorn::env
