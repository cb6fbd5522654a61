#include "ondrel/platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform_seams.hpp"

namespace ondrel::platform {
namespace {

TEST(Random, FillsLargeBuffersWithVaryingBytes) {
  std::array<std::byte, 4096> a{}, b{};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  // 4096 zero bytes from a working generator is practically impossible.
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::byte x) { return x != std::byte{0}; }));
}

TEST(Random, ReplacementSourceReportsItsFailureAndIsRemovedAfterwards) {
  std::array<std::byte, 8> out{};
  {
    test::ScopedRandomSource failing(
        [](std::span<std::byte>) -> std::expected<void, std::error_code> {
          return std::unexpected(std::make_error_code(std::errc::io_error));
        });
    auto result = fill_random(out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::io_error));
  }
  EXPECT_TRUE(fill_random(out));
}

}  // namespace
}  // namespace ondrel::platform
