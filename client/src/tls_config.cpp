#include "ondrel/client/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

namespace ondrel::client {
namespace {

constexpr std::string_view kInvalidTlsText = "configuração TLS inválida";

ClientError tls_error(std::string_view what) {
  std::string cause(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    cause += std::string(": ") + text;
  }
  ERR_clear_error();
  return ClientError(std::string(kInvalidTlsText), {cause});
}

// Adds every certificate of one PEM text; false when it holds none or one cannot be read.
bool add_anchors(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int added = 0;
  bool ok = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ok = ok && X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
    ++added;
  }
  // The loop ends with "no start line" at the end of the text; that is not a fault.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  BIO_free(bio);
  return ok && added > 0 && ERR_peek_error() == 0;
}

}  // namespace

std::expected<TlsConfig, ClientError> build_tls_config(
    std::span<const std::string> extra_anchors_pem) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(tls_error("SSL_CTX_new"));
  // The context takes ownership from here on.
  auto config = std::make_shared<boost::asio::ssl::context>(ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(tls_error("versões do protocolo"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (std::string_view pem : builtin_root_certificates()) {
    if (!add_anchors(store, pem)) return std::unexpected(tls_error("certificados raiz"));
  }
  for (const std::string& pem : extra_anchors_pem) {
    if (!add_anchors(store, pem)) return std::unexpected(tls_error("certificado adicional"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

}  // namespace ondrel::client
