// DTLS-SRTP between two of our endpoints in memory: both profiles, keys that match across the
// two sides, and a certificate that does not match the fingerprint.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvelin/rtc/dtls.h"
#include "quorvelin/rtc/srtp.h"

namespace quorvelin::rtc {
namespace {

base::Instant t0() { return base::Instant{} + std::chrono::hours(1); }

// Runs the handshake to its end; returns the client's error, if any, then the server's.
std::optional<std::string> handshake(Dtls& client, Dtls& server) {
  if (auto r = client.start(t0()); !r) return r.error().to_string();
  for (int i = 0; i < 50 && !(client.connected() && server.connected()); ++i) {
    while (auto d = client.poll_datagram())
      if (auto r = server.handle_datagram(*d, t0()); !r) return "server: " + r.error().to_string();
    while (auto d = server.poll_datagram())
      if (auto r = client.handle_datagram(*d, t0()); !r) return "client: " + r.error().to_string();
  }
  return std::nullopt;
}

TEST(DtlsSrtp, BothProfilesAgreeOnKeysThatProtectAcrossTheSides) {
  struct Case {
    std::string_view client_profiles;
    SrtpProfile expected;
  } cases[] = {
      {Dtls::kSrtpProfiles, SrtpProfile::AeadAes128Gcm},
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80},  // what a peer offering only this gets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client_profiles));
    auto cc = *Certificate::generate(std::chrono::system_clock::now());
    auto sc = *Certificate::generate(std::chrono::system_clock::now());
    auto client = std::move(*Dtls::create(cc, DtlsRole::Client, sc.fingerprint(), c.client_profiles));
    auto server = std::move(*Dtls::create(sc, DtlsRole::Server, cc.fingerprint()));
    ASSERT_EQ(handshake(*client, *server), std::nullopt);
    ASSERT_TRUE(client->connected() && server->connected());
    const auto& ck = *client->keys();
    const auto& sk = *server->keys();
    EXPECT_EQ(ck.profile, c.expected);
    EXPECT_EQ(sk.profile, c.expected);
    EXPECT_EQ(ck.local, sk.remote);
    EXPECT_EQ(ck.remote, sk.local);
    EXPECT_NE(ck.local, ck.remote);
    EXPECT_EQ(ck.local.size(), srtp_key_len(c.expected) + srtp_salt_len(c.expected));

    auto a = std::move(*SrtpSession::create(ck));
    auto b = std::move(*SrtpSession::create(sk));
    std::vector<std::uint8_t> rtp = {0x80, 96, 0x12, 0x34, 0, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    for (int i = 0; i < 100; ++i) rtp.push_back(static_cast<std::uint8_t>(i));
    auto sent = rtp;
    ASSERT_TRUE(a->protect_rtp(sent));
    EXPECT_GT(sent.size(), rtp.size());
    auto tampered = sent;
    tampered[20] ^= 1;
    EXPECT_FALSE(b->unprotect_rtp(tampered));
    auto own = sent;
    EXPECT_FALSE(a->unprotect_rtp(own)) << "our own keys must not open what we sent";
    ASSERT_TRUE(b->unprotect_rtp(sent));
    EXPECT_EQ(sent, rtp);

    std::vector<std::uint8_t> rtcp = {0x81, 201, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
    auto report = rtcp;
    ASSERT_TRUE(b->protect_rtcp(report));
    ASSERT_TRUE(a->unprotect_rtcp(report));
    EXPECT_EQ(report, rtcp);
  }
}

TEST(DtlsSrtp, CertificateThatDoesNotMatchTheFingerprintIsRefusedEitherWay) {
  for (DtlsRole liar : {DtlsRole::Client, DtlsRole::Server}) {
    auto cc = *Certificate::generate(std::chrono::system_clock::now());
    auto sc = *Certificate::generate(std::chrono::system_clock::now());
    auto other = *Certificate::generate(std::chrono::system_clock::now());
    auto client = std::move(
        *Dtls::create(cc, DtlsRole::Client, liar == DtlsRole::Server ? other.fingerprint() : sc.fingerprint()));
    auto server = std::move(
        *Dtls::create(sc, DtlsRole::Server, liar == DtlsRole::Client ? other.fingerprint() : cc.fingerprint()));
    auto error = handshake(*client, *server);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("fingerprint"), std::string::npos) << *error;
    EXPECT_FALSE(client->keys().has_value() && server->keys().has_value());
    // The side that checked the liar's certificate has failed for good, and is not connected.
    const Dtls& checker = liar == DtlsRole::Server ? *client : *server;
    EXPECT_TRUE(checker.failed());
    EXPECT_FALSE(checker.connected());
    EXPECT_FALSE(checker.keys().has_value());
  }
}

TEST(DtlsSrtp, TheSideThatRefusesTheCertificateSendsAFatalBadCertificateAlert) {
  for (DtlsRole liar : {DtlsRole::Client, DtlsRole::Server}) {
    SCOPED_TRACE(liar == DtlsRole::Client ? "the client lies" : "the server lies");
    auto cc = *Certificate::generate(std::chrono::system_clock::now());
    auto sc = *Certificate::generate(std::chrono::system_clock::now());
    auto other = *Certificate::generate(std::chrono::system_clock::now());
    auto client = std::move(
        *Dtls::create(cc, DtlsRole::Client, liar == DtlsRole::Server ? other.fingerprint() : sc.fingerprint()));
    auto server = std::move(
        *Dtls::create(sc, DtlsRole::Server, liar == DtlsRole::Client ? other.fingerprint() : cc.fingerprint()));
    ASSERT_TRUE(handshake(*client, *server).has_value());
    Dtls& checker = liar == DtlsRole::Server ? *client : *server;
    Dtls& lying = liar == DtlsRole::Server ? *server : *client;
    // Its last datagram holds an alert record (content type 21) still in the clear (epoch 0):
    // fatal (2), bad_certificate (42).
    std::optional<std::vector<std::uint8_t>> last;
    while (auto d = checker.poll_datagram()) last = std::move(d);
    ASSERT_TRUE(last);
    bool alert = false;
    for (std::size_t at = 0; at + 13 <= last->size();) {
      const std::size_t length = static_cast<std::size_t>((*last)[at + 11]) << 8 | (*last)[at + 12];
      if ((*last)[at] == 21 && length == 2 && at + 15 <= last->size()) {
        EXPECT_EQ((*last)[at + 3] << 8 | (*last)[at + 4], 0) << "epoch";
        EXPECT_EQ((*last)[at + 13], 2) << "level";
        EXPECT_EQ((*last)[at + 14], 42) << "description";
        alert = true;
      }
      at += 13 + length;
    }
    EXPECT_TRUE(alert) << "no alert record";
    // The peer learns at once why, instead of sending its flight again until its own time-out.
    auto heard = lying.handle_datagram(*last, t0());
    ASSERT_FALSE(heard);
    EXPECT_NE(heard.error().to_string().find("bad certificate"), std::string::npos) << heard.error().to_string();
    EXPECT_TRUE(lying.failed());
  }
}

}  // namespace
}  // namespace quorvelin::rtc

namespace quorvelin::rtc {
namespace {

TEST(DtlsSrtp, EmptyDatagramsChangeNothing) {
  auto cc = *Certificate::generate(std::chrono::system_clock::now());
  auto sc = *Certificate::generate(std::chrono::system_clock::now());
  auto client = std::move(*Dtls::create(cc, DtlsRole::Client, sc.fingerprint()));
  auto server = std::move(*Dtls::create(sc, DtlsRole::Server, cc.fingerprint()));
  const std::span<const std::uint8_t> nothing;
  // Before the handshake, and on each side between its flights.
  EXPECT_TRUE(server->handle_datagram(nothing, t0()));
  ASSERT_TRUE(client->start(t0()));
  for (int i = 0; i < 50 && !(client->connected() && server->connected()); ++i) {
    while (auto d = client->poll_datagram()) ASSERT_TRUE(server->handle_datagram(*d, t0()));
    ASSERT_TRUE(server->handle_datagram(nothing, t0()));
    while (auto d = server->poll_datagram()) ASSERT_TRUE(client->handle_datagram(*d, t0()));
    ASSERT_TRUE(client->handle_datagram(nothing, t0()));
  }
  EXPECT_TRUE(client->connected() && server->connected());
  EXPECT_FALSE(server->poll_datagram()) << "an empty datagram draws no answer";
}

}  // namespace
}  // namespace quorvelin::rtc

namespace quorvelin::rtc {
namespace {

// Endpoints made from one context each run their own handshake: every one checks its own peer's
// fingerprint, and no two sessions end with the same keys.
TEST(DtlsSrtp, EndpointsSharingAContextEachCheckTheirOwnPeer) {
  auto sc = *Certificate::generate(std::chrono::system_clock::now());
  auto cc = *Certificate::generate(std::chrono::system_clock::now());
  auto other = *Certificate::generate(std::chrono::system_clock::now());
  auto server_ctx = *DtlsContext::create(sc, Dtls::kSrtpProfiles);
  auto client_ctx = *DtlsContext::create(cc, Dtls::kSrtpProfiles);
  auto liar_ctx = *DtlsContext::create(other, Dtls::kSrtpProfiles);
  std::vector<std::vector<std::uint8_t>> keys;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 1: a client whose certificate is not the one the server was told of.
    const bool lying = round == 1;
    auto server = std::move(*Dtls::create(server_ctx, DtlsRole::Server, cc.fingerprint()));
    auto client = std::move(*Dtls::create(lying ? liar_ctx : client_ctx, DtlsRole::Client, sc.fingerprint()));
    auto error = handshake(*client, *server);
    if (lying) {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("fingerprint"), std::string::npos) << *error;
      EXPECT_TRUE(server->failed());
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    ASSERT_TRUE(client->connected() && server->connected());
    EXPECT_EQ(client->keys()->local, server->keys()->remote);
    for (const auto& k : keys) EXPECT_NE(k, server->keys()->local);
    keys.push_back(server->keys()->local);
  }
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace quorvelin::rtc

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "rtc_probe.h"

namespace quorvelin::rtc {
namespace {

// OpenSSL's own reading of a certificate time, in seconds since 1970.
std::int64_t seconds_of(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

TEST(DtlsSrtp, CertificateIsDatedFromTheGivenTimeNotTheMachineClock) {
  using namespace std::chrono;
  // Far from the machine's clock either way, and past 2049, where the certificate switches from
  // UTCTime to GeneralizedTime.
  const sys_seconds cases[] = {
      sys_days{year{2001} / 9 / 9} + hours{1} + minutes{46} + seconds{40},
      sys_days{year{2031} / 3 / 4} + hours{12},
      sys_days{year{2055} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
  };
  constexpr std::int64_t kDay = 86400;
  for (const auto at : cases) {
    const std::int64_t now = at.time_since_epoch().count();
    SCOPED_TRACE(now);
    auto cert = Certificate::generate(at);
    ASSERT_TRUE(cert);
    EXPECT_EQ(seconds_of(X509_get0_notBefore(cert->x509())), now - kDay);
    EXPECT_EQ(seconds_of(X509_get0_notAfter(cert->x509())), now + 30 * kDay);
    // A session's certificate is dated from the wall time it was made with.
    auto rtc = Rtc::create(RtcConfig::standard(), base::Instant{} + hours{5}, at);
    ASSERT_TRUE(rtc);
    const X509* session_cert = RtcProbe::certificate(**rtc).x509();
    EXPECT_EQ(seconds_of(X509_get0_notBefore(session_cert)), now - kDay);
    EXPECT_EQ(seconds_of(X509_get0_notAfter(session_cert)), now + 30 * kDay);
  }
}

}  // namespace
}  // namespace quorvelin::rtc

namespace quorvelin::rtc {
namespace {

// The server's last flight is lost: the client, still waiting, sends its own last flight again
// when its timer runs out, and the server, done already, answers it with its last flight again.
TEST(DtlsSrtp, ALostLastFlightOfTheServerIsSentAgainWhenTheClientRepeatsItsOwn) {
  auto cc = *Certificate::generate(std::chrono::system_clock::now());
  auto sc = *Certificate::generate(std::chrono::system_clock::now());
  auto client = std::move(*Dtls::create(cc, DtlsRole::Client, sc.fingerprint()));
  auto server = std::move(*Dtls::create(sc, DtlsRole::Server, cc.fingerprint()));
  ASSERT_TRUE(client->start(t0()));
  size_t lost = 0;
  for (int i = 0; i < 50 && !server->connected(); ++i) {
    while (auto d = client->poll_datagram()) ASSERT_TRUE(server->handle_datagram(*d, t0()));
    while (auto d = server->poll_datagram()) {
      if (server->connected()) {
        ++lost;
        continue;
      }
      ASSERT_TRUE(client->handle_datagram(*d, t0()));
    }
  }
  ASSERT_TRUE(server->connected());
  ASSERT_GT(lost, 0u);
  ASSERT_FALSE(client->connected());
  // OpenSSL runs the retransmission timer on the real clock: keep asking until it is due.
  auto now = t0();
  size_t repeated = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!client->connected() && std::chrono::steady_clock::now() < give_up) {
    now += std::chrono::milliseconds(10);
    ASSERT_TRUE(client->handle_timeout(now));
    while (auto d = client->poll_datagram()) {
      ++repeated;
      ASSERT_TRUE(server->handle_datagram(*d, now));
    }
    while (auto d = server->poll_datagram()) ASSERT_TRUE(client->handle_datagram(*d, now));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(repeated, 0u) << "the client never sent its last flight again";
  EXPECT_TRUE(client->connected()) << "the server did not answer the repeated flight";
}

}  // namespace
}  // namespace quorvelin::rtc
