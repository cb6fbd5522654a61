#include "ondrel/platform/seams.hpp"

namespace ondrel::platform::seam {

[[gnu::weak]] std::optional<std::error_code> before_file_op(FileOp, const std::filesystem::path&,
                                                            const std::filesystem::path&) {
  return std::nullopt;
}

[[gnu::weak]] std::optional<std::expected<void, std::error_code>> replace_random(
    std::span<std::byte>) {
  return std::nullopt;
}

}  // namespace ondrel::platform::seam
