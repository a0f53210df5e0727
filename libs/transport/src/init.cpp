#include "quorvelin/transport/init.h"

#include <mutex>

#include "quorvelin/rtc/rtc.h"

namespace quorvelin::transport {

void init() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::init(); });
}

}  // namespace quorvelin::transport
