#pragma once
// DTLS 1.2 (RFC 6347) over OpenSSL with a datagram-preserving in-memory BIO, for DTLS-SRTP
// (RFC 5764): self-signed ECDSA P-256 certificate, peer checked against the SDP fingerprint.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/base/clock.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;
using BIO = struct bio_st;

namespace quorvelin::rtc {

// Frees an OpenSSL object with its own free function, so each handle has exactly one owner.
struct OpenSslFree {
  void operator()(SSL* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(BIO* p) const;
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// Why DTLS failed. Variants: Certificate (none could be made), Setup (OpenSSL refused the context
// or session), Handshake, Fingerprint (the peer's certificate is not the one its SDP names),
// SrtpProfile (none agreed, or one we did not offer), KeyExport, Closed (by the peer).
class DtlsError {
 public:
  enum class Kind { Certificate, Setup, Handshake, Fingerprint, SrtpProfile, KeyExport, Closed };
  DtlsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // The display text, whole ("DTLS: closed by the peer").
  const std::string& to_string() const { return text_; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };
std::size_t srtp_key_len(SrtpProfile p);
std::size_t srtp_salt_len(SrtpProfile p);

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
  std::vector<std::uint8_t> local;   // key then salt, for what we send
  std::vector<std::uint8_t> remote;  // key then salt, for what we receive
};

class Certificate {
 public:
  // A fresh self-signed ECDSA P-256 certificate; nullopt when OpenSSL refuses (out of entropy).
  static std::optional<Certificate> generate();
  // sha-256 over the DER form, upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  OpenSslPtr<X509> x509_;
  OpenSslPtr<EVP_PKEY> key_;
  std::string fingerprint_;
};

std::string sha256_fingerprint(X509* cert);

enum class DtlsRole { Client, Server };

// The OpenSSL context for one certificate and one list of SRTP profiles. Making it is the costly
// part of setting up DTLS, and any number of endpoints may share one.
class DtlsContext {
 public:
  static std::expected<std::shared_ptr<const DtlsContext>, DtlsError> create(const Certificate& cert,
                                                                             std::string_view srtp_profiles);
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  OpenSslPtr<SSL_CTX> ctx_;
};

class Dtls {
 public:
  // expected_fingerprint: the peer's sha-256 fingerprint from its SDP. srtp_profiles: the
  // use_srtp profiles offered or accepted, in preference order (OpenSSL names).
  static constexpr std::string_view kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
  static std::expected<std::unique_ptr<Dtls>, DtlsError> create(const Certificate& cert, DtlsRole role,
                                                                std::string expected_fingerprint,
                                                                std::string_view srtp_profiles = kSrtpProfiles);
  // The same over a context made once (DtlsContext::create with the profiles above).
  static std::expected<std::unique_ptr<Dtls>, DtlsError> create(std::shared_ptr<const DtlsContext> context,
                                                                DtlsRole role, std::string expected_fingerprint);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  DtlsRole role() const { return role_; }
  // Starts the handshake (the client sends its hello).
  std::expected<void, DtlsError> start(base::Instant now);
  // One received DTLS datagram. An error means the handshake failed for good (fingerprint
  // mismatch, fatal alert); datagrams that simply do not decrypt are dropped without one.
  std::expected<void, DtlsError> handle_datagram(std::span<const std::uint8_t> datagram, base::Instant now);
  std::expected<void, DtlsError> handle_timeout(base::Instant now);
  std::optional<base::Instant> next_timeout() const { return timeout_; }
  std::optional<std::vector<std::uint8_t>> poll_datagram();
  bool connected() const { return state_ == State::Connected; }
  bool failed() const { return state_ == State::Failed; }
  // Available once connected.
  const std::optional<SrtpKeys>& keys() const { return keys_; }

  // Used by the BIO callbacks.
  std::deque<std::vector<std::uint8_t>> incoming_;
  std::deque<std::vector<std::uint8_t>> outgoing_;

 private:
  Dtls() = default;
  std::expected<void, DtlsError> advance(base::Instant now);
  void update_timer(base::Instant now);

  // Idle until started (the client by start(), the server by the first datagram); Connected once the
  // keys are out; Failed is final.
  enum class State { Idle, Handshaking, Connected, Failed };

  DtlsRole role_ = DtlsRole::Client;
  std::shared_ptr<const DtlsContext> ctx_;
  OpenSslPtr<SSL> ssl_;
  State state_ = State::Idle;
  std::optional<base::Instant> timeout_;
  std::optional<SrtpKeys> keys_;

 public:
  std::string expected_fingerprint_;
  bool fingerprint_mismatch_ = false;
};

}  // namespace quorvelin::rtc
