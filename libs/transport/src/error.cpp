#include "quorvelin/transport/error.h"

#include <fmt/format.h>

#include "quorvelin/base/ascii.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/overloaded.h"

namespace quorvelin::transport {
std::string Error::Sdp::text() const {
  if (const auto* e = std::get_if<rtc::sdp::SdpError>(&cause)) return e->to_string();
  return std::get<std::string>(cause);
}

std::string Error::to_string() const {
  return std::visit(base::Overloaded{
                        [](const Io& e) { return e.code.message(); },
                        [](const Rtc& e) { return fmt::format("WebRTC: {}", e.error.to_string()); },
                        [](const Sdp& e) { return fmt::format("SDP: {}", e.text()); },
                        [](const NoCommonCodec& e) {
                          std::string offered = e.offered.empty() ? "none"
                                                                  : base::to_ascii_lower(
                                                                        fmt::format("{}", fmt::join(e.offered, ", ")));
                          return fmt::format("no video format in common: the sender offers {}, the room accepts {}",
                                             offered, media_types::codec::list(e.supported));
                        },
                        [](const NotStarted&) { return std::string("no media session"); },
                    },
                    value_);
}

std::string Error::debug() const {
  return std::visit(base::Overloaded{
                        [](const Io& e) {
                          return fmt::format("Io(Os {{ code: {}, message: {} }})", e.code.value(),
                                             base::debug_quote(e.code.message()));
                        },
                        [](const Rtc& e) { return fmt::format("Rtc({})", base::debug_quote(e.error.to_string())); },
                        [](const Sdp& e) { return fmt::format("Sdp({})", base::debug_quote(e.text())); },
                        [](const NoCommonCodec& e) {
                          std::vector<std::string> offered, supported;
                          for (const auto& o : e.offered) offered.push_back(base::debug_quote(o));
                          for (auto c : e.supported) supported.emplace_back(c.debug());
                          return fmt::format("NoCommonCodec {{ offered: [{}], supported: [{}] }}",
                                             fmt::join(offered, ", "), fmt::join(supported, ", "));
                        },
                        [](const NotStarted&) { return std::string("NotStarted"); },
                    },
                    value_);
}

}  // namespace quorvelin::transport
