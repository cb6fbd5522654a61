#pragma once
// The system random generator, behind one function that can fail, so that every caller has a
// failure path and tests can reach it.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <system_error>

namespace ondrel::platform {

// Fills `out` with bytes from the operating system's generator (getrandom(2)).
std::expected<void, std::error_code> fill_random(std::span<std::byte> out);

// A replacement generator, for tests only. While one is installed, fill_random calls it.
using RandomSource = std::function<std::expected<void, std::error_code>(std::span<std::byte>)>;

// Installs `source` for the lifetime of the guard; the previous generator comes back after it.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace ondrel::platform
