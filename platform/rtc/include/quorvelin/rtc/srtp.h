#pragma once
// SRTP/SRTCP (RFC 3711, RFC 7714) over libsrtp2, keyed from DTLS-SRTP.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/rtc/dtls.h"

namespace quorvelin::rtc {

class SrtpSession {
 public:
  static std::expected<std::unique_ptr<SrtpSession>, std::string> create(const SrtpKeys& keys);
  // Initialises libsrtp once per process; false when it refuses.
  static bool init_library();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; the vector grows by the authentication tag. False when libsrtp refuses.
  bool protect_rtp(std::vector<std::uint8_t>& packet);
  bool protect_rtcp(std::vector<std::uint8_t>& packet);
  // In place; false for anything that does not authenticate (or is a replay), and then the bytes
  // may have been changed: pass a copy when the original still matters.
  bool unprotect_rtp(std::vector<std::uint8_t>& packet);
  bool unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  SrtpSession() = default;
  void* tx_ = nullptr;
  void* rx_ = nullptr;
};

}  // namespace quorvelin::rtc
