#pragma once
// The receiving side: gathers the RTP packets of one video stream (in any order, duplicates and late
// retransmissions included), hands out whole frames in sequence order and tells which frames were lost.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp {

enum class Codec { Vp8, H264 };

struct Frame {
  std::span<const std::uint8_t> data;  // VP8 frame, or Annex B access unit with 4-byte start codes
  std::uint32_t timestamp = 0;
  bool keyframe = false;      // VP8 key frame / H.264 access unit with an IDR slice
  bool follows_loss = false;  // a frame was lost since the last keyframe: decoding may show damage
  std::uint16_t first_sequence = 0;
  std::uint16_t last_sequence = 0;
};

class Depacketizer {
 public:
  // Packets held at most; older ones are overwritten.
  static constexpr std::size_t kWindow = 2048;
  // A frame still incomplete when this many newer packets are held is given up.
  static constexpr std::int64_t kMaxWait = 1024;

  explicit Depacketizer(Codec codec);

  // Stores the payload of one packet of the stream; packets older than the frames already handed out
  // and duplicates are ignored.
  void push(const PacketView& packet);
  // The next frame when all its packets are in. A complete keyframe further on is handed out at once,
  // giving up the incomplete frames before it. The data stays valid until the next call to pop().
  std::optional<Frame> pop();
  // Gives up the frame that holds up the stream (the caller's own time limit ran out). True when
  // something was given up.
  bool skip_blocked();

  std::uint64_t frames_dropped() const { return frames_dropped_; }
  std::uint64_t frames_out() const { return frames_out_; }

 private:
  friend struct DepacketizerProbe;  // tests count the slots looked at

  struct Slot {
    std::int64_t seq = -1;  // extended sequence number; -1 when empty
    std::uint32_t timestamp = 0;
    bool marker = false;
    // The packets from this one up to (not including) run_end are all held, of this timestamp and
    // without a marker: a walk to a frame's end may jump there.
    std::int64_t run_end = 0;
    std::vector<std::uint8_t> payload;
  };
  enum class Assembly { Complete, Incomplete, Corrupt };

  const Slot* slot(std::int64_t seq) const;
  Slot* slot(std::int64_t seq);
  bool starts_frame(const Slot& s) const;
  // Whether the held packet `q` is known to begin a frame.
  bool frame_start(std::int64_t q) const;
  // The last packet of the frame that begins at `start`, when every packet up to it is held. `stop`
  // is where the walk ended: the first packet not held, the one that ends the frame, or the one past
  // the longest wait.
  bool extent(std::int64_t start, std::int64_t& end, std::int64_t& stop);
  // Whether the held frame [start, end] is a keyframe, from its packet headers alone.
  bool carries_keyframe(std::int64_t start, std::int64_t end) const;
  // Tries the frame that begins at `start`; on Complete/Corrupt `end` is its last packet.
  Assembly assemble(std::int64_t start, std::int64_t& end, bool& keyframe);
  // The first held packet after `from` that is known to begin a frame, if any.
  std::optional<std::int64_t> next_frame_start(std::int64_t from);
  // The first complete keyframe after the frame being waited for, if any.
  std::optional<std::int64_t> find_keyframe();
  void drop_to(std::int64_t start);

  Codec codec_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> frame_;
  SequenceUnwrapper unwrapper_;
  std::optional<std::int64_t> expected_;  // first packet of the next frame to hand out
  std::int64_t newest_ = -1;
  std::uint64_t stored_ = 0;      // packets stored so far
  std::uint64_t scanned_at_ = 0;  // stored_ at the last fruitless keyframe search
  std::optional<std::int64_t> scan_from_;  // where that search goes on: frames before it are no keyframes
  // No held packet in (quiet_from_, quiet_to_] begins a frame.
  std::int64_t quiet_from_ = -1;
  std::int64_t quiet_to_ = -1;
  bool started_ = false;  // a frame was handed out or given up
  bool lost_since_keyframe_ = false;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t frames_out_ = 0;
  mutable std::uint64_t slot_visits_ = 0;
};

}  // namespace quorvelin::rtp
