#pragma once
// Owners for OpenSSL objects: each frees its object once, with the object's own free function, when
// it goes. A context is shared by every session made from it.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quorvelin::ssl {

struct OpenSslFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

using SslPtr = OpenSslPtr<SSL>;
using BioPtr = OpenSslPtr<BIO>;
using X509Ptr = OpenSslPtr<X509>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY>;
using SslCtxPtr = OpenSslPtr<SSL_CTX>;
using SslCtx = std::shared_ptr<SSL_CTX>;

// Takes a new context (nullptr stays empty).
inline SslCtx adopt_ssl_ctx(SSL_CTX* ctx) { return ctx ? SslCtx(ctx, OpenSslFree{}) : SslCtx(); }

}  // namespace quorvelin::ssl
