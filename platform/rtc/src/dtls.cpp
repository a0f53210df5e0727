#include "quorvelin/rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "quorvelin/base/ascii.h"

namespace quorvelin::rtc {

struct DtlsChannel {
  std::deque<std::vector<std::uint8_t>> incoming;
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::string expected_fingerprint;
  bool fingerprint_mismatch = false;
};

namespace {

constexpr long kMtu = 1200;
constexpr std::string_view kMismatch = "DTLS: peer certificate does not match the fingerprint";

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A BIO that keeps datagram boundaries both ways: each write is one datagram out, each read
// takes one datagram in.
int bio_write(BIO* b, const char* data, int len) {
  auto* d = static_cast<DtlsChannel*>(BIO_get_data(b));
  if (len < 0) return -1;
  d->outgoing.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* d = static_cast<DtlsChannel*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (d->incoming.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto& front = d->incoming.front();
  int n = std::min<int>(len, static_cast<int>(front.size()));
  if (n > 0) std::memcpy(out, front.data(), static_cast<std::size_t>(n));
  d->incoming.pop_front();
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* d = static_cast<DtlsChannel*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
    case BIO_CTRL_DGRAM_SET_PEER: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;
    case BIO_CTRL_PENDING: return d->incoming.empty() ? 0 : static_cast<long>(d->incoming.front().size());
    case BIO_CTRL_WPENDING:  // nothing waits: every write leaves at once
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvelin datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

int ex_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The peer's certificate is self-signed; what authenticates it is the fingerprint in the SDP
// that reached us over the authenticated control channel.
int verify_peer(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* d = static_cast<DtlsChannel*>(SSL_get_ex_data(ssl, ex_index()));
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert || sha256_fingerprint(cert) != d->expected_fingerprint) {
    d->fingerprint_mismatch = true;
    // OpenSSL answers a rejected certificate with a fatal bad_certificate alert.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::string DtlsError::debug() const {
  static constexpr std::array<std::string_view, 7> kNames = {"Certificate", "Setup",     "Handshake", "Fingerprint",
                                                             "SrtpProfile", "KeyExport", "Closed"};
  return fmt::format("{}({:?})", kNames[static_cast<std::size_t>(kind_)], text_);
}

std::size_t srtp_key_len(SrtpProfile) { return 16; }
std::size_t srtp_salt_len(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

std::optional<Certificate> Certificate::generate(std::chrono::system_clock::time_point now) {
  OpenSslPtr<EVP_PKEY> k(EVP_EC_gen("P-256"));
  if (!k) return std::nullopt;
  OpenSslPtr<X509> x(X509_new());
  if (!x) return std::nullopt;
  X509_set_version(x.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(serial & 0x7FFFFFFF));
  // Dated from the caller's clock, not OpenSSL's, so a session made at an injected time is one.
  time_t at = std::chrono::system_clock::to_time_t(now);
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), -1, 0, &at) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), 30, 0, &at))
    return std::nullopt;
  X509_set_pubkey(x.get(), k.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvelin"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), k.get(), EVP_sha256()) == 0) return std::nullopt;
  Certificate c;
  c.fingerprint_ = sha256_fingerprint(x.get());
  c.x509_ = std::move(x);
  c.key_ = std::move(k);
  return c;
}

std::expected<std::shared_ptr<const DtlsContext>, DtlsError> DtlsContext::create(const Certificate& cert,
                                                                                 std::string_view srtp_profiles) {
  using enum DtlsError::Kind;
  auto context = std::make_shared<DtlsContext>();
  context->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = context->ctx_.get();
  if (!ctx) return std::unexpected(DtlsError(Setup, "DTLS context: " + openssl_error()));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1)
    return std::unexpected(DtlsError(Setup, "DTLS certificate: " + openssl_error()));
  // use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, std::string(srtp_profiles).c_str()) != 0)
    return std::unexpected(DtlsError(Setup, "DTLS use_srtp: " + openssl_error()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set_read_ahead(ctx, 1);
  // No resumption: endpoints sharing the context must each check their own peer's certificate.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return context;
}

std::expected<std::unique_ptr<Dtls>, DtlsError> Dtls::create(const Certificate& cert, DtlsRole role,
                                                             std::string expected_fingerprint,
                                                             std::string_view srtp_profiles) {
  auto context = DtlsContext::create(cert, srtp_profiles);
  if (!context) return std::unexpected(context.error());
  return create(std::move(*context), role, std::move(expected_fingerprint));
}

std::expected<std::unique_ptr<Dtls>, DtlsError> Dtls::create(std::shared_ptr<const DtlsContext> context, DtlsRole role,
                                                             std::string expected_fingerprint) {
  using enum DtlsError::Kind;
  std::unique_ptr<Dtls> d(new Dtls());
  d->role_ = role;
  d->channel_->expected_fingerprint = base::to_ascii_upper(expected_fingerprint);
  d->ctx_ = std::move(context);
  SSL_CTX* ctx = d->ctx_->get();
  d->ssl_.reset(SSL_new(ctx));
  SSL* ssl = d->ssl_.get();
  if (!ssl) return std::unexpected(DtlsError(Setup, "DTLS session: " + openssl_error()));
  SSL_set_ex_data(ssl, ex_index(), d->channel_.get());
  OpenSslPtr<BIO> bio(BIO_new(bio_method()));
  if (!bio) return std::unexpected(DtlsError(Setup, "DTLS session: " + openssl_error()));
  BIO_set_data(bio.get(), d->channel_.get());
  // One BIO serves both ways; the session takes it over and frees it once.
  BIO* shared = bio.release();
  SSL_set_bio(ssl, shared, shared);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, kMtu);
  if (role == DtlsRole::Client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return d;
}

Dtls::Dtls() : channel_(std::make_unique<DtlsChannel>()) {}
// The session goes first: freeing it may still write through the BIO into the channel.
Dtls::~Dtls() { ssl_.reset(); }

std::expected<void, DtlsError> Dtls::start(base::Instant now) {
  if (state_ != State::Idle) return {};
  state_ = State::Handshaking;
  return advance(now);
}

std::expected<void, DtlsError> Dtls::advance(base::Instant now) {
  using enum DtlsError::Kind;
  if (state_ == State::Failed) return {};
  SSL* ssl = ssl_.get();
  if (state_ != State::Connected) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      timeout_.reset();
      const OpenSslPtr<X509> peer(SSL_get1_peer_certificate(ssl));
      if (!peer || sha256_fingerprint(peer.get()) != channel_->expected_fingerprint) {
        state_ = State::Failed;
        return std::unexpected(DtlsError(Fingerprint, std::string(kMismatch)));
      }
      SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
      if (!p) {
        state_ = State::Failed;
        return std::unexpected(DtlsError(SrtpProfile, "DTLS: no SRTP profile agreed"));
      }
      SrtpKeys keys;
      keys.profile = p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
      if (p->id != SRTP_AEAD_AES_128_GCM && p->id != SRTP_AES128_CM_SHA1_80) {
        state_ = State::Failed;
        return std::unexpected(DtlsError(SrtpProfile, fmt::format("DTLS: unexpected SRTP profile {}", p->name)));
      }
      std::size_t kl = srtp_key_len(keys.profile), sl = srtp_salt_len(keys.profile);
      std::vector<std::uint8_t> material(2 * (kl + sl));
      static const char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
          1) {
        state_ = State::Failed;
        return std::unexpected(DtlsError(KeyExport, "DTLS exporter: " + openssl_error()));
      }
      // client key | server key | client salt | server salt
      auto part = [&](std::size_t off, std::size_t n) {
        return std::vector<std::uint8_t>(material.begin() + static_cast<std::ptrdiff_t>(off),
                                         material.begin() + static_cast<std::ptrdiff_t>(off + n));
      };
      auto ck = part(0, kl), sk = part(kl, kl), cs = part(2 * kl, sl), ss = part(2 * kl + sl, sl);
      ck.insert(ck.end(), cs.begin(), cs.end());
      sk.insert(sk.end(), ss.begin(), ss.end());
      keys.local = role_ == DtlsRole::Client ? ck : sk;
      keys.remote = role_ == DtlsRole::Client ? sk : ck;
      keys_ = std::move(keys);
      state_ = State::Connected;
      return {};
    }
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      update_timer(now);
      return {};
    }
    state_ = State::Failed;
    if (channel_->fingerprint_mismatch) return std::unexpected(DtlsError(Fingerprint, std::string(kMismatch)));
    return std::unexpected(DtlsError(Handshake, "DTLS handshake: " + openssl_error()));
  }
  // After the handshake: read and discard application data, answer retransmitted flights. A
  // record that does not decrypt is dropped by OpenSSL; nothing here may loop on hostile input.
  char buf[2048];
  for (int i = 0; i < 8 && !channel_->incoming.empty(); ++i) {
    ERR_clear_error();
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r > 0) continue;
    if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Failed;
      return std::unexpected(DtlsError(Closed, "DTLS: closed by the peer"));
    }
    ERR_clear_error();
    break;
  }
  channel_->incoming.clear();
  return {};
}

void Dtls::update_timer(base::Instant now) {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) == 1) {
    timeout_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else {
    timeout_.reset();
  }
}

std::expected<void, DtlsError> Dtls::handle_datagram(std::span<const std::uint8_t> datagram, base::Instant now) {
  // An empty read would look like the end of the stream to OpenSSL and fail the handshake.
  if (state_ == State::Failed || datagram.empty()) return {};
  channel_->incoming.emplace_back(datagram.begin(), datagram.end());
  if (state_ == State::Idle && role_ == DtlsRole::Server) state_ = State::Handshaking;
  if (state_ == State::Idle) {
    channel_->incoming.clear();
    return {};
  }
  auto r = advance(now);
  channel_->incoming.clear();
  return r;
}

std::expected<void, DtlsError> Dtls::handle_timeout(base::Instant now) {
  if (!timeout_ || now < *timeout_ || state_ == State::Connected || state_ == State::Failed) return {};
  // OpenSSL measures its retransmission timer with its own clock; ask it whether it is due.
  DTLSv1_handle_timeout(ssl_.get());
  update_timer(now);
  if (timeout_ && *timeout_ <= now) timeout_ = now + std::chrono::milliseconds(10);
  return {};
}

std::optional<std::vector<std::uint8_t>> Dtls::poll_datagram() {
  auto& outgoing = channel_->outgoing;
  if (outgoing.empty()) return std::nullopt;
  auto d = std::move(outgoing.front());
  outgoing.pop_front();
  return d;
}

}  // namespace quorvelin::rtc
