#include "ondrel/client/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace ondrel::client {
namespace {

constexpr std::string_view kInvalidTlsText = "configuração TLS inválida";

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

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

// Every certificate of one PEM text, appended to `out`; false when it holds none or one cannot
// be read.
bool read_certificates(std::string_view pem, std::vector<X509Ptr>& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  const std::size_t before = out.size();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
  // The loop ends with "no start line" at the end of the text; that is not a fault.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  BIO_free(bio);
  return out.size() > before && ERR_peek_error() == 0;
}

bool add_all(X509_STORE* store, const std::vector<X509Ptr>& certs) {
  for (const X509Ptr& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return false;
  }
  return true;
}

// The compiled-in roots, parsed once per process: parsing them is by far the dearest step of a
// TLS configuration. Never changed after it is built, so every configuration may share it.
struct BuiltinRoots {
  std::vector<X509Ptr> certs;
  StorePtr store;  // holds exactly `certs`
  std::optional<ClientError> error;
};

BuiltinRoots parse_builtin_roots() {
  ERR_clear_error();
  BuiltinRoots roots;
  for (std::string_view pem : builtin_root_certificates()) {
    if (!read_certificates(pem, roots.certs)) {
      roots.error = tls_error("certificados raiz");
      return roots;
    }
  }
  roots.store.reset(X509_STORE_new());
  if (!roots.store || !add_all(roots.store.get(), roots.certs)) {
    roots.error = tls_error("certificados raiz");
  }
  return roots;
}

const BuiltinRoots& builtin_roots() {
  static const BuiltinRoots roots = parse_builtin_roots();
  return roots;
}

StorePtr share(X509_STORE* store) {
  return X509_STORE_up_ref(store) == 1 ? StorePtr(store) : nullptr;
}

// Stores with extra anchors, each kept for the exact list of PEM texts it was built from, the
// most recently used first: sessions started again and again with one test authority build its
// store once.
class AnchorStoreCache {
 public:
  StorePtr find(std::span<const std::string> anchors) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return std::ranges::equal(e.anchors, anchors);
    });
    if (it == entries_.end()) return nullptr;
    std::rotate(entries_.begin(), it, it + 1);
    return share(entries_.front().store.get());
  }

  void keep(std::span<const std::string> anchors, X509_STORE* store) {
    StorePtr kept = share(store);
    if (!kept) return;
    std::optional<Entry> dropped;
    {
      const std::lock_guard lock(mutex_);
      entries_.insert(entries_.begin(), Entry{{anchors.begin(), anchors.end()}, std::move(kept)});
      if (entries_.size() > kMaxCachedAnchorStores) {
        dropped = std::move(entries_.back());
        entries_.pop_back();
      }
    }
  }

 private:
  struct Entry {
    std::vector<std::string> anchors;
    StorePtr store;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

AnchorStoreCache& anchor_stores() {
  static AnchorStoreCache cache;
  return cache;
}

// The trust store of one configuration: the shared one of the compiled-in roots, or, with extra
// anchors, one holding the same parsed roots plus those, shared only by configurations with the
// very same anchors, so that extra anchors reach no other configuration.
std::expected<StorePtr, ClientError> trust_store(std::span<const std::string> extra_anchors_pem) {
  const BuiltinRoots& roots = builtin_roots();
  if (roots.error) return std::unexpected(*roots.error);
  if (extra_anchors_pem.empty()) {
    StorePtr store = share(roots.store.get());
    if (!store) return std::unexpected(tls_error("X509_STORE"));
    return store;
  }
  if (StorePtr cached = anchor_stores().find(extra_anchors_pem)) return cached;
  std::vector<X509Ptr> extra;
  for (const std::string& pem : extra_anchors_pem) {
    if (!read_certificates(pem, extra)) return std::unexpected(tls_error("certificado adicional"));
  }
  StorePtr store(X509_STORE_new());
  if (!store || !add_all(store.get(), roots.certs) || !add_all(store.get(), extra)) {
    return std::unexpected(tls_error("certificado adicional"));
  }
  anchor_stores().keep(extra_anchors_pem, store.get());
  return store;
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
  auto store = trust_store(extra_anchors_pem);
  if (!store) return std::unexpected(std::move(store.error()));
  SSL_CTX_set_cert_store(ctx, store->release());  // takes the reference
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

}  // namespace ondrel::client
