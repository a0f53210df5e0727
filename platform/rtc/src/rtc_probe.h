#pragma once
// Test access to what a session keeps inside; the stack's own tests only.
#include "quorvelin/rtc/rtc.h"
#include "session.h"

namespace quorvelin::rtc {

struct RtcProbe {
  static const Certificate& certificate(const Rtc& rtc) { return rtc.impl_->cert; }
};

}  // namespace quorvelin::rtc
