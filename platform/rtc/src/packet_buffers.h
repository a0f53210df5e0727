#pragma once
// Buffers for outgoing RTP packets, given back once the datagram has left, so a steady stream of
// packets allocates nothing. Each buffer has room beyond its packet for what is added in place
// later (the SRTP trailer), so protecting a packet never grows it into a new allocation.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvelin::rtc {

class PacketBuffers {
 public:
  // Buffers kept for reuse; more are released, so a burst does not hold its memory for good.
  static constexpr std::size_t kKept = 256;

  // A buffer of `size` bytes (their contents unspecified) with room for `extra` more.
  std::vector<std::uint8_t> take(std::size_t size, std::size_t extra) {
    std::vector<std::uint8_t> b;
    if (!kept_.empty()) {
      b = std::move(kept_.back());
      kept_.pop_back();
    }
    b.reserve(size + extra);
    // A reused buffer still holds its last packet: only bytes past it are zeroed.
    b.resize(size);
    return b;
  }
  void give(std::vector<std::uint8_t> buffer) {
    if (kept_.size() < kKept && buffer.capacity() != 0) kept_.push_back(std::move(buffer));
  }
  std::size_t kept() const { return kept_.size(); }

 private:
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace quorvelin::rtc
