#pragma once
// A test's way into the platform layer's seams (ondrel/platform/seams.hpp): a hook that may fail
// any file operation, and a replacement for the random generator. Each guard installs its
// function for its lifetime; the one before comes back after it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "ondrel/platform/seams.hpp"

namespace ondrel::test {

// Runs before each file operation and may fail it with an error of its choosing (or do
// something first, such as publish a file a competitor would). The paths are as
// platform::seam::before_file_op gets them.
using FileHook = std::function<std::optional<std::error_code>(
    platform::FileOp op, const std::filesystem::path& first, const std::filesystem::path& second)>;
// While one is installed, platform::fill_random calls it.
using RandomSource = std::function<std::expected<void, std::error_code>(std::span<std::byte>)>;

// Its members are defined beside the seams' strong definitions, so that a test program that
// installs a guard links those in place of the library's weak ones.
template <typename Fn>
class ScopedSeam {
 public:
  explicit ScopedSeam(Fn fn);
  ~ScopedSeam();
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

  // The function installed now; empty when none is.
  static Fn installed();

 private:
  Fn previous_;
};
extern template class ScopedSeam<FileHook>;
extern template class ScopedSeam<RandomSource>;

using ScopedFileHook = ScopedSeam<FileHook>;
using ScopedRandomSource = ScopedSeam<RandomSource>;

}  // namespace ondrel::test
