#pragma once
// Random version-4 UUIDs.
#include <expected>
#include <string>
#include <system_error>

namespace ondrel::client {

// 36 characters of lower-case hexadecimal digits in groups of 8-4-4-4-12, from 16 bytes of the
// system random generator; the generator's error when it fails.
std::expected<std::string, std::error_code> new_uuid_v4();

}  // namespace ondrel::client
