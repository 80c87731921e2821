#include "base/sha1.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn {
namespace {

// Fetched once: EVP_sha1() makes every init look the algorithm up again (most of the cost
// of hashing a short input). Kept for the life of the process.
const EVP_MD* sha1_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  check(md != nullptr, "sha1 fetch");
  return md;
}

// The default provider always has SHA-1, and these calls fail only on allocation failure
// or a broken OpenSSL installation: neither is something a caller could handle.
void init(EVP_MD_CTX* ctx) { check(EVP_DigestInit_ex(ctx, sha1_md(), nullptr) == 1, "sha1 init"); }

// The one-shot functions reuse one context per thread; finish() leaves it ready again.
Sha1& thread_hasher() {
  thread_local Sha1 h;
  return h;
}

}  // namespace

void Sha1::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  check(ctx_ != nullptr, "sha1 context allocation");
  init(ctx_.get());
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::span<const uint8_t> data) {
  check(ctx_ != nullptr, "sha1 used after move");
  if (!data.empty()) check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1, "sha1 update");
}

std::array<uint8_t, Sha1::kOutLen> Sha1::finish() {
  check(ctx_ != nullptr, "sha1 used after move");
  std::array<uint8_t, kOutLen> out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == kOutLen, "sha1 final");
  init(ctx_.get());
  return out;
}

std::array<uint8_t, Sha1::kOutLen> sha1(std::span<const uint8_t> data) {
  Sha1& h = thread_hasher();
  h.update(data);
  return h.finish();
}

std::array<uint8_t, Sha1::kOutLen> sha1(std::string_view text) {
  return sha1(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::array<uint8_t, Sha1::kOutLen> git_blob_id(std::span<const uint8_t> content) {
  Sha1& h = thread_hasher();
  const std::string header = fmt::format("blob {}", content.size());
  h.update(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size() + 1));  // with its NUL
  h.update(content);
  return h.finish();
}

std::array<uint8_t, Sha1::kOutLen> git_blob_id(std::string_view content) {
  return git_blob_id(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

}  // namespace vorn
