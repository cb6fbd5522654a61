#pragma once
// The device's Ed25519 identity (RFC 8032) and its key file: exactly the 32-byte seed, raw.
// A new key is written to a temporary file, forced to disk and only then published under the
// key file's name with a hard link, so a key that another writer published first wins.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "ondrel/client/error.hpp"

namespace ondrel::client {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// A key file is read up to one byte more than a seed: enough to tell a file of any other length
// damaged, without reading a huge one to its end.
inline constexpr std::size_t kKeyFileReadLimit = kSeedSize + 1;

// The key pair: the seed as stored in the key file and the public key derived from it. The
// seed is zeroed when the value is destroyed.
class Identity {
 public:
  using PublicKey = std::array<unsigned char, kPublicKeySize>;
  using Signature = std::array<unsigned char, kSignatureSize>;

  // Derives the public key (RFC 8032 section 5.1.5); every scratch copy is zeroed afterwards.
  static Identity from_seed(std::span<const unsigned char, kSeedSize> seed);

  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  const PublicKey& public_key() const { return public_key_; }
  // Plain Ed25519 signature of `message`; the expanded secret key is zeroed right after.
  Signature sign(std::span<const unsigned char> message) const;

 private:
  Identity() = default;
  std::array<unsigned char, kSeedSize> seed_{};
  PublicKey public_key_{};
};

// Gets one line of text for the user about the key file that is no error (the caller prints it).
using IdentityNotice = std::function<void(std::string_view text)>;

// Reads the key file, through a link at its name when that leads to a regular file; creates it
// only when nothing stands at the name (no file, no link) or its folder is missing. A regular
// file of any length but 32 bytes is damaged: the name alone is set aside (a link, never what it
// points at) as "{name}.corrompido-{unix seconds}" and a new key made. Any other failure is the
// error kCannotReadIdentity with the reason as its cause, and nothing on disk changes: no access,
// a folder, FIFO, device or socket at the name or behind a link there (never opened for
// reading), a link that leads nowhere (dangling, through something that is no folder, round a
// loop), a read error. A key file with any permission for group or others is kept (the device's
// ID depends on it) but re-moded to 0600 when it is this user's, and `notice` told so.
std::expected<Identity, ClientError> load_identity(const std::filesystem::path& path,
                                                   const IdentityNotice& notice = {});

// Draws a new seed and publishes it as the key file, flushing the folder after it, unless
// another writer published first (then that key is loaded and returned).
std::expected<Identity, ClientError> create_identity(const std::filesystem::path& path);

// The path in the same folder whose file name is `path`'s file name followed by `suffix`.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace ondrel::client
