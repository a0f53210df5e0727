// The OpenSSL owners free each object exactly once, and a TLS stream frees its session together with
// both memory buffers it handed to it. OpenSSL itself reports each free: a counter stored as extra
// data on the object is bumped by the free callback OpenSSL runs while it destroys the object.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <utility>

#include "quorvelin/control/client.h"
#include "quorvelin/control/stream.h"
#include "quorvelin/ssl/handles.h"

namespace quorvelin::control {
namespace {

using ssl::adopt_ssl_ctx;
using ssl::BioPtr;
using ssl::EvpPkeyPtr;
using ssl::SslCtx;
using ssl::SslPtr;
using ssl::X509Ptr;

void count_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) ++*static_cast<int*>(ptr);
}

// One free-counting slot per kind of object.
struct Slots {
  int ssl_ctx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  int ssl = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  int bio = BIO_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  int x509 = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  int pkey = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
};
const Slots& slots() {
  static const Slots s;
  return s;
}

TEST(SslHandlesTest, EachOwnerFreesItsObjectOnceAndNotAfterRelease) {
  // For every kind: the owner goes; or the object first passes to a second owner (for the shared
  // context: a second holder), and only the last one frees it.
  struct Case {
    const char* kind;
    int (*run)(bool release_first);
  };
  const Case cases[] = {
      {"SSL_CTX",
       [](bool release_first) {
         int frees = 0;
         SslCtx ctx = adopt_ssl_ctx(SSL_CTX_new(TLS_client_method()));
         SSL_CTX_set_ex_data(ctx.get(), slots().ssl_ctx, &frees);
         SslCtx copy = ctx;  // shared by every stream made from it
         ctx.reset();
         if (release_first) {
           EXPECT_EQ(frees, 0);
         }
         copy.reset();
         return frees;
       }},
      {"SSL",
       [](bool release_first) {
         int frees = 0;
         const SslCtx ctx = adopt_ssl_ctx(SSL_CTX_new(TLS_client_method()));
         {
           SslPtr ssl(SSL_new(ctx.get()));
           SSL_set_ex_data(ssl.get(), slots().ssl, &frees);
           if (release_first) {
             SslPtr other(ssl.release());
             ssl.reset();
             EXPECT_EQ(frees, 0);
           }
         }
         return frees;
       }},
      {"BIO",
       [](bool release_first) {
         int frees = 0;
         {
           BioPtr bio(BIO_new(BIO_s_mem()));
           BIO_set_ex_data(bio.get(), slots().bio, &frees);
           if (release_first) {
             BioPtr other(bio.release());
             bio.reset();
             EXPECT_EQ(frees, 0);
           }
         }
         return frees;
       }},
      {"X509",
       [](bool release_first) {
         int frees = 0;
         {
           X509Ptr certificate(X509_new());
           X509_set_ex_data(certificate.get(), slots().x509, &frees);
           if (release_first) {
             X509Ptr other(certificate.release());
             certificate.reset();
             EXPECT_EQ(frees, 0);
           }
         }
         return frees;
       }},
      {"EVP_PKEY",
       [](bool release_first) {
         int frees = 0;
         {
           EvpPkeyPtr key(EVP_PKEY_new());
           EVP_PKEY_set_ex_data(key.get(), slots().pkey, &frees);
           if (release_first) {
             EvpPkeyPtr other(key.release());
             key.reset();
             EXPECT_EQ(frees, 0);
           }
         }
         return frees;
       }},
  };
  for (const Case& c : cases)
    for (bool release_first : {false, true}) EXPECT_EQ(c.run(release_first), 1) << c.kind << " " << release_first;
}

TEST(SslHandlesTest, AdoptingNoContextStaysEmpty) { EXPECT_EQ(adopt_ssl_ctx(nullptr), nullptr); }

TEST(SslHandlesTest, TlsStreamFreesItsSessionAndBothBuffersOnce) {
  asio::io_context io;
  int context_frees = 0;
  const SslCtx ctx = client::tls_config();
  SSL_CTX_set_ex_data(ctx.get(), slots().ssl_ctx, &context_frees);
  int session_frees = 0;
  int read_buffer_frees = 0;
  int write_buffer_frees = 0;
  for (auto role : {TlsStream::Role::Client, TlsStream::Role::Server}) {
    session_frees = read_buffer_frees = write_buffer_frees = 0;
    {
      TlsStream stream(asio::ip::tcp::socket(io), ctx, role);
      SSL* ssl = stream.ssl();
      ASSERT_NE(SSL_get_rbio(ssl), SSL_get_wbio(ssl));
      SSL_set_ex_data(ssl, slots().ssl, &session_frees);
      BIO_set_ex_data(SSL_get_rbio(ssl), slots().bio, &read_buffer_frees);
      BIO_set_ex_data(SSL_get_wbio(ssl), slots().bio, &write_buffer_frees);
    }
    EXPECT_EQ(session_frees, 1);
    EXPECT_EQ(read_buffer_frees, 1);
    EXPECT_EQ(write_buffer_frees, 1);
  }
  // The context outlives its streams: it belongs to whoever made it.
  EXPECT_EQ(context_frees, 0);
}

}  // namespace
}  // namespace quorvelin::control
