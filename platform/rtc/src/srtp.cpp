#include "quorvelin/rtc/srtp.h"

#include <nss.h>
#include <srtp2/srtp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>

namespace quorvelin::rtc {

static_assert(SrtpSession::kRtpTrailerRoom == SRTP_MAX_TRAILER_LEN);
static_assert(SrtpSession::kRtcpTrailerRoom == SRTP_MAX_TRAILER_LEN + 4);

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

namespace {
int init_errno = 0;  // errno as libsrtp's last refusal left it
}  // namespace

bool SrtpSession::init_library() {
  // A refusal is not kept: libsrtp's crypto backend opens files as it starts, so at the process's
  // descriptor limit it fails, and a later share (once descriptors are free) must try again.
  static std::mutex mutex;
  static bool ok = false;
  // libsrtp's NSS backend opens an NSS context for every cipher it makes (its self-tests at start,
  // four per session) and shuts it down with the cipher; when that was the only context, NSS loads
  // and unloads its soft token each time. One context held for the process's life makes those
  // opens and shutdowns cheap. Never shut down: sessions may outlive any owner here.
  static NSSInitContext* held = nullptr;
  std::lock_guard lock(mutex);
  if (!ok) {
    if (held == nullptr)
      held = NSS_InitContext("", "", "", "", nullptr,
                             NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                                 NSS_INIT_OPTIMIZESPACE);
    errno = 0;
    ok = srtp_init() == srtp_err_status_ok;
    if (!ok) init_errno = errno;
  }
  return ok;
}

namespace {
// Why libsrtp would not start, as far as the process can tell.
std::string init_failure_text() {
  std::string text = "SRTP: library initialisation failed";
  // Its crypto backend opens files and maps memory as it starts: at the process's limits, those
  // are the reason. What errno it left is the only trace.
  int error = init_errno;
  if (error != EMFILE && error != ENFILE && error != ENOMEM) {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    else error = errno;
  }
  if (error != EMFILE && error != ENFILE && error != ENOMEM) {
    // Nor is memory: a process at its address-space limit cannot map a few megabytes more.
    constexpr std::size_t kProbe = std::size_t{16} << 20;
    void* probe = ::mmap(nullptr, kProbe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe != MAP_FAILED) ::munmap(probe, kProbe);
    else error = errno;
  }
  if (error == EMFILE || error == ENFILE) text += " (out of file descriptors)";
  else if (error == ENOMEM) text += " (out of memory)";
  return text;
}
}  // namespace

std::string SrtpError::debug() const {
  static constexpr std::array<std::string_view, 3> kNames = {"Init", "KeyLength", "Create"};
  return fmt::format("{}({:?})", kNames[static_cast<std::size_t>(kind_)], text_);
}

void SrtpSession::Dealloc::operator()(srtp_ctx_t_* p) const { srtp_dealloc(p); }

std::expected<std::unique_ptr<SrtpSession>, SrtpError> SrtpSession::create(const SrtpKeys& keys) {
  using enum SrtpError::Kind;
  if (!init_library()) return std::unexpected(SrtpError(Init, init_failure_text()));
  std::size_t want = srtp_key_len(keys.profile) + srtp_salt_len(keys.profile);
  if (keys.local.size() != want || keys.remote.size() != want)
    return std::unexpected(SrtpError(KeyLength, "SRTP: wrong key length"));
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
    return std::unexpected(SrtpError(Create, fmt::format("SRTP: create outbound failed ({})", static_cast<int>(e))));
  s->tx_.reset(out);

  srtp_policy_t rx{};
  set_policy(rx, keys.profile);
  rx.ssrc.type = ssrc_any_inbound;
  rx.key = remote.data();
  rx.window_size = 1024;
  srtp_t in = nullptr;
  if (auto e = srtp_create(&in, &rx); e != srtp_err_status_ok)
    return std::unexpected(SrtpError(Create, fmt::format("SRTP: create inbound failed ({})", static_cast<int>(e))));
  s->rx_.reset(in);
  return s;
}

SrtpSession::~SrtpSession() = default;

bool SrtpSession::protect_rtp(std::vector<std::uint8_t>& p) {
  int len = static_cast<int>(p.size());
  p.resize(p.size() + kRtpTrailerRoom);
  bool ok = srtp_protect(tx_.get(), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<std::size_t>(len) : p.size() - kRtpTrailerRoom);
  return ok;
}

bool SrtpSession::protect_rtcp(std::vector<std::uint8_t>& p) {
  int len = static_cast<int>(p.size());
  p.resize(p.size() + kRtcpTrailerRoom);
  bool ok = srtp_protect_rtcp(tx_.get(), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<std::size_t>(len) : p.size() - kRtcpTrailerRoom);
  return ok;
}

bool SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& p) {
  if (p.size() < 12) return false;
  int len = static_cast<int>(p.size());
  if (srtp_unprotect(rx_.get(), p.data(), &len) != srtp_err_status_ok) return false;
  p.resize(static_cast<std::size_t>(len));
  return true;
}

bool SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& p) {
  if (p.size() < 8) return false;
  int len = static_cast<int>(p.size());
  if (srtp_unprotect_rtcp(rx_.get(), p.data(), &len) != srtp_err_status_ok) return false;
  p.resize(static_cast<std::size_t>(len));
  return true;
}

}  // namespace quorvelin::rtc
