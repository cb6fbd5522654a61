#include "platform_seams.hpp"

#include <mutex>
#include <utility>

namespace ondrel {
namespace {

// Copied out under the lock and called outside it: a hook may run file operations itself.
std::mutex seams_mutex;
test::FileHook installed_hook;
test::RandomSource installed_source;

}  // namespace

// These strong definitions take the place of the library's weak ones in every test program that
// installs a guard.
namespace platform::seam {

std::optional<std::error_code> before_file_op(FileOp op, const std::filesystem::path& first,
                                              const std::filesystem::path& second) {
  test::FileHook hook;
  {
    std::lock_guard lock(seams_mutex);
    hook = installed_hook;
  }
  return hook ? hook(op, first, second) : std::nullopt;
}

std::optional<std::expected<void, std::error_code>> replace_random(std::span<std::byte> out) {
  test::RandomSource source;
  {
    std::lock_guard lock(seams_mutex);
    source = installed_source;
  }
  if (!source) return std::nullopt;
  return source(out);
}

}  // namespace platform::seam

namespace test {

ScopedFileHook::ScopedFileHook(FileHook hook) {
  std::lock_guard lock(seams_mutex);
  previous_ = std::exchange(installed_hook, std::move(hook));
}

ScopedFileHook::~ScopedFileHook() {
  std::lock_guard lock(seams_mutex);
  installed_hook = std::move(previous_);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(seams_mutex);
  previous_ = std::exchange(installed_source, std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(seams_mutex);
  installed_source = std::move(previous_);
}

}  // namespace test
}  // namespace ondrel
