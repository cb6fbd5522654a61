#pragma once
// The system random generator, behind one function that can fail, so that every caller has a
// failure path (which a test program reaches through seams.hpp).
#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace ondrel::platform {

// Fills `out` with bytes from the operating system's generator (getrandom(2)).
std::expected<void, std::error_code> fill_random(std::span<std::byte> out);

}  // namespace ondrel::platform
