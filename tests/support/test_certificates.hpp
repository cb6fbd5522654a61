#pragma once
// Throwaway certificates for wss tests, made at test time by make_test_certs.py (openssl).
#include <expected>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace ondrel::test {

struct TestCertificates {
  TempDir dir;                        // holds every file below; removed with this value
  std::filesystem::path ca;           // the test authority: the one a client is told to trust
  std::filesystem::path other_ca;     // an authority nobody trusts
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost, signed by `ca`
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;  // signed by `ca`, only for "wrong-host.invalid"
  std::filesystem::path wrong_host_key;
  std::filesystem::path untrusted_cert;  // for 127.0.0.1 and localhost, signed by `other_ca`
  std::filesystem::path untrusted_key;
  // For 127.0.0.1 and localhost, signed by `ca`, but out of their validity period: ended ten
  // days ago, and starting in ten days.
  std::filesystem::path expired_cert;
  std::filesystem::path expired_key;
  std::filesystem::path not_yet_valid_cert;
  std::filesystem::path not_yet_valid_key;
  // Signed by `ca`, "localhost" only as the subject's common name, no subject-alternative name.
  std::filesystem::path cn_only_cert;
  std::filesystem::path cn_only_key;

  // Makes a fresh set in a new temporary folder (takes well under a second).
  static std::expected<TestCertificates, std::string> make();
};

// The whole content of a (small) file.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace ondrel::test
