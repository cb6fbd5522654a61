#include "platform_seams.hpp"

#include <mutex>
#include <utility>

namespace ondrel {
namespace test {
namespace {

// Copied out under the lock and called outside it: a hook may run file operations itself.
std::mutex seams_mutex;

template <typename Fn>
Fn& slot() {
  static Fn installed;
  return installed;
}

}  // namespace

template <typename Fn>
ScopedSeam<Fn>::ScopedSeam(Fn fn) {
  std::lock_guard lock(seams_mutex);
  previous_ = std::exchange(slot<Fn>(), std::move(fn));
}

template <typename Fn>
ScopedSeam<Fn>::~ScopedSeam() {
  std::lock_guard lock(seams_mutex);
  slot<Fn>() = std::move(previous_);
}

template <typename Fn>
Fn ScopedSeam<Fn>::installed() {
  std::lock_guard lock(seams_mutex);
  return slot<Fn>();
}

template class ScopedSeam<FileHook>;
template class ScopedSeam<RandomSource>;

}  // namespace test

// These strong definitions take the place of the library's weak ones.
namespace platform::seam {

std::optional<std::error_code> before_file_op(FileOp op, const std::filesystem::path& first,
                                              const std::filesystem::path& second) {
  const test::FileHook hook = test::ScopedFileHook::installed();
  return hook ? hook(op, first, second) : std::nullopt;
}

std::optional<std::expected<void, std::error_code>> replace_random(std::span<std::byte> out) {
  const test::RandomSource source = test::ScopedRandomSource::installed();
  if (!source) return std::nullopt;
  return source(out);
}

}  // namespace platform::seam
}  // namespace ondrel
