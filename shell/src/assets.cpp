#include "ondrel/shell/assets.hpp"

#include <brotli/decode.h>

namespace ondrel::shell {

const Asset* AssetTable::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  std::uint16_t slot = slots_[asset_path_hash(path, seed_) % slots_.size()];
  if (slot == 0 || slot > assets_.size()) return nullptr;
  const Asset& asset = assets_[slot - 1];
  return asset.path == path ? &asset : nullptr;
}

std::expected<std::string, ShellError> decompress(const Asset& asset) {
  std::string plain(asset.plain_size, '\0');
  std::size_t size = plain.size();
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size, out);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return std::unexpected(ShellError{"the stored page file " + std::string(asset.path) +
                                      " does not decompress to its size"});
  }
  return plain;
}

}  // namespace ondrel::shell
