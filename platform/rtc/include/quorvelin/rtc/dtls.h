#pragma once
// DTLS 1.2 (RFC 6347) over OpenSSL with a datagram-preserving in-memory BIO, for DTLS-SRTP
// (RFC 5764): self-signed ECDSA P-256 certificate, peer checked against the SDP fingerprint.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/ssl/handles.h"

namespace quorvelin::rtc {

using ssl::OpenSslPtr;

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
  // A fresh self-signed ECDSA P-256 certificate, valid from a day before `now` for 30 days after;
  // nullopt when OpenSSL refuses (out of entropy).
  static std::optional<Certificate> generate(std::chrono::system_clock::time_point now);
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

// What passes between OpenSSL and one endpoint: the datagrams queued each way and what the check of
// the peer's certificate found. Only the DTLS code sees inside.
struct DtlsChannel;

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

 private:
  Dtls();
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
  std::unique_ptr<DtlsChannel> channel_;
};

}  // namespace quorvelin::rtc
