#pragma once
// The compiled-in page files: each stored compressed with Brotli and found by its path through a
// perfect-hash map that the build-time embedding tool lays out.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ondrel/shell/error.hpp"

namespace ondrel::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-KDLaP0kD.js", ...
  std::string_view mime_type;
  std::span<const unsigned char> compressed;  // Brotli (RFC 7932)
  std::size_t plain_size = 0;
};

// A file compiled into the executable as it is (icons, scripts the shell injects).
struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> bytes;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// The slot hash of the map: 64-bit FNV-1a over the path, started from the basis mixed with the
// table's seed, then finished with a mix of the high bits into the low ones. The map takes the
// hash modulo a power of two, and FNV's low bits depend only on the low bits of the seed and of
// each byte: without the finish, paths alike there collide under every seed. The embedding tool
// uses the same function to find a seed without collisions.
constexpr std::uint64_t asset_path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t hash = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return hash;
}

class AssetTable {
 public:
  AssetTable() = default;  // no files
  // `slots[asset_path_hash(path, seed) % slots.size()]` holds the index of the asset plus one, or
  // zero for an empty slot. `script_hashes` are the content-security-policy hash sources of the
  // scripts that the shell injects into the page ('sha256-…', quotes included).
  AssetTable(std::span<const Asset> assets, std::span<const std::uint16_t> slots,
             std::uint64_t seed, std::span<const std::string_view> script_hashes)
      : assets_(assets), slots_(slots), seed_(seed), script_hashes_(script_hashes) {}

  // The file stored under exactly this path, or null.
  const Asset* find(std::string_view path) const;

  std::span<const Asset> assets() const { return assets_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const Asset> assets_;
  std::span<const std::uint16_t> slots_;
  std::uint64_t seed_ = 0;
  std::span<const std::string_view> script_hashes_;
};

// The plain bytes of a stored file.
std::expected<std::string, ShellError> decompress(const Asset& asset);

}  // namespace ondrel::shell
