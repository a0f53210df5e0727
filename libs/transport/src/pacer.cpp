#include "quorvelin/transport/pacer.h"

#include <algorithm>
#include <chrono>

namespace quorvelin::transport::pacer {

std::optional<std::vector<std::uint8_t>> Pacer::enqueue(std::vector<std::uint8_t> packet, rtc::TransmitKind kind,
                                                        const rtc::SocketAddr& destination, base::Instant now) {
  std::deque<Queued>* queue = nullptr;
  if (kind == rtc::TransmitKind::Retransmission) queue = &rtx_;
  else if (kind == rtc::TransmitKind::Video) queue = &video_;
  if (!queue) return packet;
  // An idle pacer restarts from now rather than from an old slot.
  if (empty()) next_ = std::max(next_, now);
  if (queue == &rtx_) {
    rtx_bytes_ += packet.size();
    while (rtx_bytes_ > kRtxQueueBytes && !rtx_.empty()) {
      rtx_bytes_ -= rtx_.front().bytes.size();
      rtx_.pop_front();
      ++rtx_dropped_;
    }
  }
  if (queue == &video_) ++video_queued_;
  queue->push_back(Queued{std::move(packet), destination});
  return std::nullopt;
}

std::optional<Queued> Pacer::pop_due(base::Instant now) {
  if (now < next_) return std::nullopt;
  const auto since = std::chrono::duration<double>(next_ - credit_at_).count();
  if (since > 0) {
    rtx_credit_ = std::min(static_cast<double>(kRtxBurst), rtx_credit_ + since * kRate * kRtxShare / 8.0);
    credit_at_ = next_;
  }
  std::deque<Queued>* queue = nullptr;
  if (!rtx_.empty() && (video_.empty() || rtx_credit_ >= static_cast<double>(rtx_.front().bytes.size()))) {
    // Only going ahead of waiting video spends credit; otherwise the slot is free anyway.
    if (!video_.empty()) rtx_credit_ -= static_cast<double>(rtx_.front().bytes.size());
    queue = &rtx_;
  } else if (!video_.empty()) {
    queue = &video_;
  }
  if (!queue) return std::nullopt;
  Queued q = std::move(queue->front());
  queue->pop_front();
  if (queue == &rtx_) rtx_bytes_ -= q.bytes.size();
  else ++video_left_;
  // Slots follow each other from the previous slot, not from now.
  next_ += std::chrono::round<base::Duration>(
      std::chrono::duration<double>(static_cast<double>(q.bytes.size()) * 8.0 / kRate));
  return q;
}

}  // namespace quorvelin::transport::pacer
