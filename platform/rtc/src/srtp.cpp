#include "quorvelin/rtc/srtp.h"

#include <srtp2/srtp.h>

#include <fmt/format.h>

namespace quorvelin::rtc {
namespace {

void set_policy(srtp_policy_t& p, SrtpProfile profile) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
}

}  // namespace

bool SrtpSession::init_library() {
  static bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

std::expected<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(const SrtpKeys& keys) {
  if (!init_library()) return std::unexpected(std::string("SRTP: library initialisation failed"));
  std::size_t want = srtp_key_len(keys.profile) + srtp_salt_len(keys.profile);
  if (keys.local.size() != want || keys.remote.size() != want)
    return std::unexpected(std::string("SRTP: wrong key length"));
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  std::vector<std::uint8_t> local = keys.local, remote = keys.remote;

  srtp_policy_t tx{};
  set_policy(tx, keys.profile);
  tx.ssrc.type = ssrc_any_outbound;
  tx.key = local.data();
  tx.window_size = 1024;
  tx.allow_repeat_tx = 1;
  srtp_t out = nullptr;
  if (auto e = srtp_create(&out, &tx); e != srtp_err_status_ok)
    return std::unexpected(fmt::format("SRTP: create outbound failed ({})", static_cast<int>(e)));
  s->tx_ = out;

  srtp_policy_t rx{};
  set_policy(rx, keys.profile);
  rx.ssrc.type = ssrc_any_inbound;
  rx.key = remote.data();
  rx.window_size = 1024;
  srtp_t in = nullptr;
  if (auto e = srtp_create(&in, &rx); e != srtp_err_status_ok)
    return std::unexpected(fmt::format("SRTP: create inbound failed ({})", static_cast<int>(e)));
  s->rx_ = in;
  return s;
}

SrtpSession::~SrtpSession() {
  if (tx_) srtp_dealloc(static_cast<srtp_t>(tx_));
  if (rx_) srtp_dealloc(static_cast<srtp_t>(rx_));
}

bool SrtpSession::protect_rtp(std::vector<std::uint8_t>& p) {
  int len = static_cast<int>(p.size());
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
  bool ok = srtp_protect(static_cast<srtp_t>(tx_), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<std::size_t>(len) : p.size() - SRTP_MAX_TRAILER_LEN);
  return ok;
}

bool SrtpSession::protect_rtcp(std::vector<std::uint8_t>& p) {
  int len = static_cast<int>(p.size());
  p.resize(p.size() + (SRTP_MAX_TRAILER_LEN + 4));
  bool ok = srtp_protect_rtcp(static_cast<srtp_t>(tx_), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<std::size_t>(len) : p.size() - (SRTP_MAX_TRAILER_LEN + 4));
  return ok;
}

bool SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& p) {
  if (p.size() < 12) return false;
  int len = static_cast<int>(p.size());
  if (srtp_unprotect(static_cast<srtp_t>(rx_), p.data(), &len) != srtp_err_status_ok) return false;
  p.resize(static_cast<std::size_t>(len));
  return true;
}

bool SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& p) {
  if (p.size() < 8) return false;
  int len = static_cast<int>(p.size());
  if (srtp_unprotect_rtcp(static_cast<srtp_t>(rx_), p.data(), &len) != srtp_err_status_ok) return false;
  p.resize(static_cast<std::size_t>(len));
  return true;
}

}  // namespace quorvelin::rtc
