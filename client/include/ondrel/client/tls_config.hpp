#pragma once
// The TLS client configuration of a session: the compiled-in web roots (plus any extra anchors the
// caller names), TLS 1.2 and 1.3, peer verification on, no client certificate.
// The compiled-in roots are parsed once per process and their trust store is shared by every
// configuration built without extra anchors; a store with extra anchors is shared only by
// configurations given the same anchors. A built configuration is therefore never given further
// anchors (build a new one with them instead).
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ondrel/client/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ondrel::client {

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// How many trust stores with extra anchors are kept for reuse, one per distinct list of anchors.
inline constexpr std::size_t kMaxCachedAnchorStores = 4;

// Fails with "configuração TLS inválida", the TLS library's error as its cause.
std::expected<TlsConfig, ClientError> build_tls_config(
    std::span<const std::string> extra_anchors_pem);

// The root certificates compiled into the program, one PEM text each.
std::span<const std::string_view> builtin_root_certificates();

}  // namespace ondrel::client
