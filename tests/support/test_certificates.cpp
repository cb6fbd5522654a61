#include "test_certificates.hpp"

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "support_paths.hpp"

namespace ondrel::test {
namespace {
constexpr std::chrono::milliseconds kMakeTimeout{60000};
}

std::expected<TestCertificates, std::string> TestCertificates::make() {
  auto dir = TempDir::create("ondrel-certs-");
  if (!dir) return std::unexpected(dir.error());
  auto child = ChildProcess::spawn(
      {std::string(kPython), "-B", support_file("make_test_certs.py"), dir->path().string()});
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  auto status = child->wait(kMakeTimeout);
  if (!status) return std::unexpected("make_test_certs.py: " + status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("make_test_certs.py failed: " + describe_wait_status(*status));
  }
  const std::filesystem::path d = dir->path();
  TestCertificates certs{
      .dir = std::move(*dir),
      .ca = d / "ca.pem",
      .other_ca = d / "other-ca.pem",
      .server_cert = d / "server.pem",
      .server_key = d / "server.key",
      .wrong_host_cert = d / "wrong-host.pem",
      .wrong_host_key = d / "wrong-host.key",
      .untrusted_cert = d / "untrusted.pem",
      .untrusted_key = d / "untrusted.key",
      .expired_cert = d / "expired.pem",
      .expired_key = d / "expired.key",
      .not_yet_valid_cert = d / "not-yet-valid.pem",
      .not_yet_valid_key = d / "not-yet-valid.key",
      .cn_only_cert = d / "cn-only.pem",
      .cn_only_key = d / "cn-only.key",
  };
  return certs;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return text.str();
}

}  // namespace ondrel::test
