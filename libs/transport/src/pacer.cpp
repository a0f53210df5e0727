#include "quorvelin/transport/pacer.h"

#include <algorithm>
#include <chrono>

namespace quorvelin::transport::pacer {

bool is_rtp_with_pt(std::span<const std::uint8_t> packet, std::uint8_t pt) {
  return packet.size() >= 12 && packet[0] >= 0x80 && packet[0] <= 0xBF && (packet[1] & 0x7F) == pt;
}

std::optional<std::span<const std::uint8_t>> Pacer::offer(std::span<const std::uint8_t> packet,
                                                          const rtc::SocketAddr& destination, base::Instant now) {
  if (!(rate > 0)) return packet;
  std::deque<Queued>* queue = nullptr;
  if (rtx_pt && is_rtp_with_pt(packet, *rtx_pt)) queue = &rtx;
  else if (video_pt && is_rtp_with_pt(packet, *video_pt)) queue = &video;
  if (!queue) return packet;
  // An idle pacer restarts from now rather than from an old slot.
  if (empty()) next = std::max(next, now);
  std::vector<std::uint8_t> buffer;
  if (!free.empty()) {
    buffer = std::move(free.back());
    free.pop_back();
  }
  buffer.assign(packet.begin(), packet.end());
  if (queue == &rtx) {
    rtx_bytes += buffer.size();
    while (rtx_bytes > kRtxQueueBytes && !rtx.empty()) {
      rtx_bytes -= rtx.front().bytes.size();
      recycle(std::move(rtx.front().bytes));
      rtx.pop_front();
      ++rtx_dropped;
    }
  }
  queue->push_back(Queued{std::move(buffer), destination});
  return std::nullopt;
}

std::optional<Queued> Pacer::pop_due(base::Instant now) {
  if (now < next) return std::nullopt;
  const auto since = std::chrono::duration<double>(next - credit_at).count();
  if (since > 0) {
    rtx_credit = std::min(static_cast<double>(kRtxBurst), rtx_credit + since * rate * kRtxShare / 8.0);
    credit_at = next;
  }
  std::deque<Queued>* queue = nullptr;
  if (!rtx.empty() && (video.empty() || rtx_credit >= static_cast<double>(rtx.front().bytes.size()))) {
    // Only going ahead of waiting video spends credit; otherwise the slot is free anyway.
    if (!video.empty()) rtx_credit -= static_cast<double>(rtx.front().bytes.size());
    queue = &rtx;
  } else if (!video.empty()) {
    queue = &video;
  }
  if (!queue) return std::nullopt;
  Queued q = std::move(queue->front());
  queue->pop_front();
  if (queue == &rtx) rtx_bytes -= q.bytes.size();
  // Slots follow each other from the previous slot, not from now.
  next += std::chrono::round<base::Duration>(
      std::chrono::duration<double>(static_cast<double>(q.bytes.size()) * 8.0 / rate));
  return q;
}

void Pacer::recycle(std::vector<std::uint8_t> buffer) {
  if (free.size() >= kFreeBuffers) return;
  buffer.clear();
  free.push_back(std::move(buffer));
}

}  // namespace quorvelin::transport::pacer
