// The session's configuration: codecs, header extensions and their defaults.
#include <algorithm>

#include "quorvelin/rtc/rtc.h"

namespace quorvelin::rtc {

RtcConfig RtcConfig::standard() {
  RtcConfig c;
  c.add_video_codec(96, "VP8", "", 97);
  c.add_video_codec(98, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 99);
  c.enable_opus(true);
  c.extensions = {{1, std::string(kAudioLevelUri)},
                  {2, std::string(kAbsSendTimeUri)},
                  {3, std::string(kTransportCcUri)},
                  {4, std::string(kMidUri)}};
  return c;
}

void RtcConfig::clear_codecs() {
  video.clear();
  opus.reset();
}

void RtcConfig::enable_opus(bool on) {
  if (!on) {
    opus.reset();
    return;
  }
  sdp::Codec o;
  o.pt = 111;
  o.name = "opus";
  o.clock_rate = 48000;
  o.channels = 2;
  o.fmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1";
  o.rtcp_fb = {"transport-cc"};
  opus = o;
}

void RtcConfig::set_extension(int id, std::string_view uri) {
  std::erase_if(extensions, [&](const sdp::Extmap& e) { return e.id == id || e.uri == uri; });
  extensions.push_back({id, std::string(uri)});
  std::sort(extensions.begin(), extensions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

void RtcConfig::add_video_codec(std::uint8_t pt, std::string name, std::string fmtp,
                                std::optional<std::uint8_t> rtx_pt) {
  sdp::Codec c;
  c.pt = pt;
  c.name = std::move(name);
  c.clock_rate = 90000;
  c.fmtp = std::move(fmtp);
  c.rtx_pt = rtx_pt;
  c.rtcp_fb = {"transport-cc", "ccm fir", "nack", "nack pli"};
  video.push_back(std::move(c));
}

}  // namespace quorvelin::rtc
