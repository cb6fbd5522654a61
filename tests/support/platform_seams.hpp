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

class ScopedFileHook {
 public:
  explicit ScopedFileHook(FileHook hook);
  ~ScopedFileHook();
  ScopedFileHook(const ScopedFileHook&) = delete;
  ScopedFileHook& operator=(const ScopedFileHook&) = delete;

 private:
  FileHook previous_;
};

// While one is installed, platform::fill_random calls it.
using RandomSource = std::function<std::expected<void, std::error_code>(std::span<std::byte>)>;

class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace ondrel::test
