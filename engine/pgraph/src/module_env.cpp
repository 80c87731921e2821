/*
 * Hashes import environments and modules with BLAKE3, keeping 16 of the digest's 32 bytes, and
 * file contents as Git blob ids.
 */
#include "pgraph/module_env.h"

#include <algorithm>

#include "base/blake3.h"
#include "base/hex.h"
#include "base/sha1.h"
#include "base/utf8.h"

namespace vorn::pgraph {

std::string ImportDir::display() const {
  return fmt::format("{}:{}", source_root.display(), utf8_lossy(rel_path.native()));
}

u128 ModuleEnv::hash() const {
  u128 sum = 0;
  for (auto it = import_path.iter(); const StableBox<ImportDir>* dir = it.next();) {
    const LogicalRoot& root = *(*dir)->source_root;
    if (!root.is_project()) continue;
    Blake3 h;
    h.update(root.identity_bytes());
    const uint8_t zero = 0;
    // A path holds no zero byte, so this one marks where the identity ends, and different splits
    // of the same bytes hash apart.
    h.update(std::span(&zero, 1));
    h.update((*dir)->rel_path.native());
    std::array<uint8_t, 32> digest = h.finalize();
    // Addition, unlike xor, keeps a directory listed twice from cancelling itself out.
    sum += u128_from_le_bytes(std::span<const uint8_t, 16>(digest.data(), 16));
  }
  return sum;
}

ModuleHash ModuleHash::create(const LogicalRoot& root, std::string_view rel_path, std::span<const uint8_t> content) {
  Blake3 h;
  h.update(root.identity_bytes());
  h.update(std::string_view("/"));
  h.update(rel_path);
  const uint8_t zero = 0;
  // Ends the path, so that path "a" with content "bc" and path "ab" with content "c" differ.
  h.update(std::span(&zero, 1));
  h.update(content);
  std::array<uint8_t, 32> digest = h.finalize();
  ModuleHash out;
  std::copy_n(digest.begin(), 16, out.bytes.begin());
  return out;
}

std::string ModuleHash::display() const {
  return to_hex(bytes);
}

GitHash GitHash::blob(std::span<const uint8_t> content) { return GitHash{git_blob_id(content)}; }

}  // namespace vorn::pgraph
