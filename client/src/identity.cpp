#include "ondrel/client/identity.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ondrel/client/texts.hpp"
#include "ondrel/platform/clock.hpp"
#include "ondrel/platform/files.hpp"
#include "ondrel/platform/random.hpp"

namespace ondrel::client {
namespace {

// The key file is a private key: owner only, from the moment the temporary file exists.
constexpr unsigned kKeyFileMode = 0600;
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::string_view kDamagedSuffix = ".corrompido-";

// The bytes read from a key file, zeroed when the scope ends.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { sodium_memzero(data_.data(), data_.size()); }

  std::span<const unsigned char> bytes() const { return std::span(data_).first(size_); }
  // The room left after the bytes read so far; empty once the limit is reached.
  std::span<std::byte> free_space() {
    return std::as_writable_bytes(std::span(data_).subspan(size_));
  }
  void grow_by(std::size_t n) { size_ += n; }

 private:
  std::array<unsigned char, kKeyFileReadLimit> data_{};
  std::size_t size_ = 0;
};

// A key that others may read is no longer private: make it owner-only before reading it. Only
// the key's own descriptor is re-moded, and only a file of this user's.
void restrict_to_owner(platform::File& file, const platform::FileStatus& status,
                       const std::filesystem::path& path, const IdentityNotice& notice) {
  if ((status.permissions & 077) == 0) return;
  std::expected<void, std::error_code> changed =
      std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  if (status.owned_by_user) changed = file.set_permissions(kKeyFileMode);
  if (!notice) return;
  if (changed) {
    notice(std::string(text::kKeyPermissionsTightened) + path.string());
  } else {
    notice(std::string(text::kCannotTightenKeyPermissions) + path.string() + ": " +
           changed.error().message());
  }
}

// Why the key file gave no bytes.
struct Unread {
  bool nothing_there = false;  // no file and no link at the name: a new key may take it
  std::error_code error;
};

// Reads the file until its end or until the buffer is full, whichever comes first. Only a regular
// file is opened, also behind a link, so nothing can block or act on the open.
std::expected<void, Unread> read_key_file(const std::filesystem::path& path, SecretBuffer& buffer,
                                          const IdentityNotice& notice) {
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    return std::unexpected(
        Unread{.nothing_there = opened.error().nothing_there(), .error = opened.error().error});
  }
  restrict_to_owner(opened->file, opened->status, path, notice);
  auto n = opened->file.read_up_to(buffer.free_space());
  if (!n) return std::unexpected(Unread{.error = n.error()});
  buffer.grow_by(*n);
  return {};
}

// Zeroes a seed-sized array when the scope ends, on every path.
struct ZeroOnExit {
  std::span<unsigned char> bytes;
  ~ZeroOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string hex8(std::uint32_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, n >>= 4) text[static_cast<std::size_t>(i)] = kHex[n & 0xF];
  return text;
}

ClientError io_failure(std::string_view message, const std::filesystem::path& path,
                       const std::error_code& cause) {
  return ClientError::caused_by(std::string(message) + path.string(), cause);
}

// Writes the seed to a new temporary file and forces it to disk. Only a file that this call
// created is deleted on failure: a name that is taken belongs to someone else.
std::expected<void, std::error_code> write_temporary(const std::filesystem::path& path,
                                                     std::span<const unsigned char> seed) {
  auto file = platform::create_new_file(path, kKeyFileMode);
  if (!file) return std::unexpected(file.error());
  auto written = file->write_all(std::as_bytes(seed));
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    *file = platform::File();
    platform::remove_file(path);
    return std::unexpected(written.error());
  }
  return {};
}

// Ed25519 needs nothing that can fail here; the call only picks the fastest implementations.
void ensure_sodium() {
  [[maybe_unused]] static const int initialised = sodium_init();
}

enum class Reload { allowed_to_create, must_exist };

std::expected<Identity, ClientError> load(const std::filesystem::path& path, Reload mode,
                                          const IdentityNotice& notice);

std::expected<Identity, ClientError> create(const std::filesystem::path& path,
                                            const IdentityNotice& notice) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_directories(folder); !made) {
      return std::unexpected(io_failure(text::kCannotCreateFolder, folder, made.error()));
    }
  }

  std::array<unsigned char, kSeedSize> seed{};
  ZeroOnExit zero_seed{seed};
  if (auto drawn = platform::fill_random(std::as_writable_bytes(std::span(seed))); !drawn) {
    return std::unexpected(ClientError(std::string(text::kRandomFailed) + drawn.error().message()));
  }
  std::uint32_t name_number = 0;
  if (!platform::fill_random(std::as_writable_bytes(std::span(&name_number, 1)))) {
    name_number = static_cast<std::uint32_t>(::getpid());
  }
  const auto temporary = path_with_suffix(path, std::string(kTemporarySuffix) + hex8(name_number));

  if (auto written = write_temporary(temporary, seed); !written) {
    return std::unexpected(io_failure(text::kCannotWrite, temporary, written.error()));
  }

  bool published_by_other = false;
  std::optional<ClientError> failure;
  if (auto linked = platform::hard_link(temporary, path); !linked) {
    if (linked.error() == std::errc::file_exists) {
      published_by_other = true;
    } else if (auto moved = platform::rename_replacing(temporary, path); !moved) {
      failure = io_failure(text::kCannotWrite, path, moved.error());
    }
  }
  platform::remove_file(temporary);
  // The new name must reach the storage device too: losing it loses the device's ID.
  if (!failure && !published_by_other) {
    if (auto synced = platform::sync_directory(folder); !synced) {
      failure = io_failure(text::kCannotWrite, path, synced.error());
    }
  }

  if (failure) return std::unexpected(std::move(*failure));
  if (published_by_other) return load(path, Reload::must_exist, notice);
  return Identity::from_seed(seed);
}

std::expected<Identity, ClientError> load(const std::filesystem::path& path, Reload mode,
                                          const IdentityNotice& notice) {
  std::optional<SecretBuffer> buffer;
  buffer.emplace();
  // Only a name where nothing stands takes a new key. Whatever else fails to read (a folder, a
  // FIFO, a link into a disk not mounted yet) may hold or lead to this computer's key later, so
  // it stays as it is.
  if (auto read = read_key_file(path, *buffer, notice); !read) {
    if (read.error().nothing_there && mode == Reload::allowed_to_create) {
      buffer.reset();
      return create(path, notice);
    }
    return std::unexpected(io_failure(text::kCannotReadIdentity, path, read.error().error));
  }
  if (buffer->bytes().size() == kSeedSize) {
    return Identity::from_seed(buffer->bytes().first<kSeedSize>());
  }

  // A regular file of any other length is damaged: the name is set aside (a link, never what
  // it points at).
  buffer.reset();
  const std::uint64_t seconds = platform::wall_clock_ms() / 1000;
  const auto aside = path_with_suffix(path, std::string(kDamagedSuffix) + std::to_string(seconds));
  if (auto moved = platform::rename_replacing(path, aside); !moved) {
    return std::unexpected(io_failure(text::kCannotMoveDamagedIdentity, path, moved.error()));
  }
  return create(path, notice);
}

}  // namespace

Identity Identity::from_seed(std::span<const unsigned char, kSeedSize> seed) {
  ensure_sodium();
  Identity identity;
  std::memcpy(identity.seed_.data(), seed.data(), kSeedSize);
  // crypto_sign_seed_keypair hashes the seed into `secret` (scalar and prefix), multiplies,
  // then leaves seed || public key there; both the copy and `secret` are zeroed.
  std::array<unsigned char, kSeedSize> seed_copy{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::memcpy(seed_copy.data(), seed.data(), kSeedSize);
  crypto_sign_seed_keypair(identity.public_key_.data(), secret.data(), seed_copy.data());
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(seed_copy.data(), seed_copy.size());
  return identity;
}

Identity::~Identity() {
  sodium_memzero(seed_.data(), seed_.size());
}

Identity::Signature Identity::sign(std::span<const unsigned char> message) const {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::memcpy(secret.data(), seed_.data(), kSeedSize);
  std::memcpy(secret.data() + kSeedSize, public_key_.data(), kPublicKeySize);
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return signature;
}

std::expected<Identity, ClientError> load_identity(const std::filesystem::path& path,
                                                   const IdentityNotice& notice) {
  return load(path, Reload::allowed_to_create, notice);
}

std::expected<Identity, ClientError> create_identity(const std::filesystem::path& path) {
  return create(path, {});
}

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  result.replace_filename(path.filename().string() + std::string(suffix));
  return result;
}

}  // namespace ondrel::client
