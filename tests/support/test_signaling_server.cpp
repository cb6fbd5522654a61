#include "test_signaling_server.hpp"

#include <charconv>

#include "support_paths.hpp"

namespace ondrel::test {
namespace {

constexpr std::chrono::milliseconds kStartTimeout{30000};
constexpr std::chrono::milliseconds kStopGrace{5000};
constexpr std::string_view kPortPrefix = "PORT ";
constexpr std::string_view kPath = "/ws";

template <typename Number>
std::expected<Number, std::string> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::unexpected("not a number: \"" + std::string(text) + "\"");
  }
  return value;
}

// The certificate and key the server presents for `tls` (not Tls::none).
std::pair<std::filesystem::path, std::filesystem::path> leaf_for(const TestCertificates& certs,
                                                                 Tls tls) {
  switch (tls) {
    case Tls::wrong_host:
      return {certs.wrong_host_cert, certs.wrong_host_key};
    case Tls::untrusted:
      return {certs.untrusted_cert, certs.untrusted_key};
    case Tls::expired:
      return {certs.expired_cert, certs.expired_key};
    case Tls::not_yet_valid:
      return {certs.not_yet_valid_cert, certs.not_yet_valid_key};
    case Tls::cn_only:
      return {certs.cn_only_cert, certs.cn_only_key};
    case Tls::none:
    case Tls::valid:
      break;
  }
  return {certs.server_cert, certs.server_key};
}

}  // namespace

std::expected<TestSignalingServer, std::string> TestSignalingServer::start(ServerOptions options) {
  std::vector<std::string> argv = {std::string(kPython), "-B", support_file("signaling_server.py"),
                                   "--max-seconds", std::to_string(options.max_seconds.count())};
  std::unique_ptr<TestCertificates> certs;
  std::string ca_pem;
  if (options.tls != Tls::none) {
    auto made = TestCertificates::make();
    if (!made) return std::unexpected("certificates: " + made.error());
    certs = std::make_unique<TestCertificates>(std::move(*made));
    auto pem = read_text_file(certs->ca);
    if (!pem) return std::unexpected(pem.error());
    ca_pem = std::move(*pem);
    const auto [cert, key] = leaf_for(*certs, options.tls);
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  for (const std::string& fault : options.faults) argv.insert(argv.end(), {"--fault", fault});
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  auto process = ChildProcess::spawn(argv);
  if (!process) return std::unexpected(process.error());
  auto line = process->read_line(kStartTimeout);
  if (!line) {
    process->terminate(kStopGrace);
    return std::unexpected("the test signaling server did not start: " + line.error());
  }
  if (!line->starts_with(kPortPrefix)) {
    process->terminate(kStopGrace);
    return std::unexpected("unexpected first line from the test signaling server: " + *line);
  }
  auto port = parse_number<std::uint16_t>(std::string_view(*line).substr(kPortPrefix.size()));
  if (!port || *port == 0) {
    process->terminate(kStopGrace);
    return std::unexpected("bad port line: " + *line);
  }
  return TestSignalingServer(std::move(*process), *port, options.tls, std::move(certs),
                             std::move(ca_pem));
}

std::string TestSignalingServer::url(std::string_view host) const {
  return std::string(tls_ == Tls::none ? "ws://" : "wss://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(kPath);
}

std::filesystem::path TestSignalingServer::ca_path() const {
  return certs_ ? certs_->ca : std::filesystem::path();
}

std::expected<std::string, std::string> TestSignalingServer::command(
    std::string_view line, std::chrono::milliseconds timeout) {
  if (line.find('\n') != std::string_view::npos) {
    return std::unexpected("a command is one line");
  }
  if (auto written = process_.write_line(line); !written) {
    return std::unexpected(written.error());
  }
  auto reply = process_.read_line(timeout);
  if (!reply)
    return std::unexpected("no answer to \"" + std::string(line) + "\": " + reply.error());
  std::string_view text = *reply;
  auto rest = [&](std::size_t n) {
    std::string_view tail = text.substr(n);
    if (tail.starts_with(' ')) tail.remove_prefix(1);
    return std::string(tail);
  };
  if (text == "OK" || text.starts_with("OK ")) return rest(2);
  if (text.starts_with("ERR")) return std::unexpected(rest(3));
  return std::unexpected("unexpected answer: " + *reply);
}

std::expected<int, std::string> TestSignalingServer::connections() {
  auto reply = command("connections");
  if (!reply) return std::unexpected(reply.error());
  return parse_number<int>(*reply);
}

std::expected<std::vector<std::uint32_t>, std::string> TestSignalingServer::online() {
  auto reply = command("online");
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::uint32_t> ids;
  std::string_view rest = *reply;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    auto id = parse_number<std::uint32_t>(rest.substr(0, space));
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return ids;
}

void TestSignalingServer::stop() {
  process_.terminate(kStopGrace);
}

}  // namespace ondrel::test
