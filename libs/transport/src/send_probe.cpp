#include "quorvelin/transport/send_probe.h"

#include "sender_state.h"

namespace quorvelin::transport::send {

rtc::Rtc& SenderProbe::session(Sender& s) { return *s.s_->rtc; }
pacer::Pacer& SenderProbe::pacer(Sender& s) { return s.s_->pacer; }
const pacer::Pacer& SenderProbe::pacer(const Sender& s) { return s.s_->pacer; }
int SenderProbe::socket_fd(const Sender& s) { return s.s_->socket.fd(); }
bool SenderProbe::offer_pending(const Sender& s) { return s.s_->pending_offer.has_value(); }
std::uint8_t SenderProbe::video_pt(const Sender& s) { return s.s_->video_pt; }
std::optional<std::uint8_t> SenderProbe::rtx_pt(const Sender& s) { return s.s_->rtx_pt; }
std::uint8_t SenderProbe::audio_pt(const Sender& s) { return s.s_->audio_pt; }
const std::vector<std::string>& SenderProbe::mids(const Sender& s) { return s.s_->mids; }
const std::optional<std::string>& SenderProbe::audio_mid(const Sender& s) { return s.s_->audio_mid; }
std::size_t SenderProbe::video_lines(const Sender& s) { return s.s_->mids.size(); }
base::Instant SenderProbe::started(const Sender& s) { return s.s_->started; }
bool SenderProbe::keyframe_in_flight(const Sender& s, std::size_t track) { return s.s_->keyframe_in_flight(track); }
std::expected<void, Error> SenderProbe::drain(Sender& s) { return s.s_->drain(); }

}  // namespace quorvelin::transport::send
