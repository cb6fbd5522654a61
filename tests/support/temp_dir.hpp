#pragma once
// A temporary folder for one test, removed with everything in it when its owner goes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::test {

class TempDir {
 public:
  // Makes a new, empty folder (mkdtemp) below the system's temporary folder ($TMPDIR or /tmp),
  // named `prefix` followed by six random characters.
  static std::expected<TempDir, std::string> create(std::string_view prefix = "ondrel-test-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder recursively; failures are ignored.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace ondrel::test
