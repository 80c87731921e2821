// SHA-1 through OpenSSL, and the Git blob id of a file's content.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace vorn {

class Sha1 {
 public:
  static constexpr size_t kOutLen = 20;

  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;

  void update(std::span<const uint8_t> data);
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Returns the digest and starts over with empty input.
  std::array<uint8_t, kOutLen> finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

std::array<uint8_t, Sha1::kOutLen> sha1(std::span<const uint8_t> data);
std::array<uint8_t, Sha1::kOutLen> sha1(std::string_view text);

// The id Git gives `content` as a blob: SHA-1 of "blob <decimal length>\0" and the content.
std::array<uint8_t, Sha1::kOutLen> git_blob_id(std::span<const uint8_t> content);
std::array<uint8_t, Sha1::kOutLen> git_blob_id(std::string_view content);

}  // namespace vorn
