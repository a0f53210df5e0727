#include "fakes.h"

#include "quorvelin/base/debug.h"

namespace quorvelin::client::share::testing {

std::string describe(const control::ToRoom& request) {
  struct V {
    std::string operator()(const control::to_room::Offer& o) const { return "Offer " + o.sdp; }
    std::string operator()(const control::to_room::State& s) const {
      return fmt::format("State({})", protocol::to_string(s.state));
    }
    std::string operator()(const control::to_room::VideoRegion& r) const {
      if (!r.region) return "VideoRegion(None)";
      return fmt::format("VideoRegion({}, {}, {}, {})", r.region->x, r.region->y, r.region->width, r.region->height);
    }
    std::string operator()(const control::to_room::Audio& a) const { return fmt::format("Audio({})", a.on); }
    std::string operator()(const control::to_room::Bye&) const { return "Bye"; }
  };
  return std::visit(V{}, request);
}

std::string describe(const Event& event) {
  struct V {
    std::string operator()(const event::Pairing&) const { return "Pairing"; }
    std::string operator()(const event::Connecting&) const { return "Connecting"; }
    std::string operator()(const event::Sharing&) const { return "Sharing"; }
    std::string operator()(const event::Paused&) const { return "Paused"; }
    std::string operator()(const event::Audio& a) const {
      return fmt::format("Audio(device {}, available {}, on {}, waiting {})",
                         a.device ? base::debug_quote(*a.device) : "none", a.available, a.on, a.waiting);
    }
    std::string operator()(const event::Finished& f) const { return "Finished " + f.text; }
  };
  return std::visit(V{}, event);
}

}  // namespace quorvelin::client::share::testing
