#include "quorvelin/rtp/depacketizer.h"

#include <algorithm>

#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/vp8.h"

namespace quorvelin::rtp {

Depacketizer::Depacketizer(Codec codec) : codec_(codec), slots_(kWindow) {}

const Depacketizer::Slot* Depacketizer::slot(std::int64_t seq) const {
  if (seq < 0) return nullptr;
  const Slot& s = slots_[static_cast<std::size_t>(seq) % kWindow];
  return s.seq == seq ? &s : nullptr;
}

bool Depacketizer::starts_frame(const Slot& s) const {
  if (codec_ != Codec::Vp8) return false;  // an H.264 payload alone cannot tell
  auto d = vp8::parse_descriptor(s.payload);
  return d && d->starts_frame();
}

void Depacketizer::push(const PacketView& packet) {
  const std::int64_t seq = unwrapper_.unwrap(packet.sequence);
  if (seq < 0) return;  // before the first packet seen, across the wrap: far too old
  // A packet a whole window or more behind the newest would take the newest one's slot.
  if (newest_ >= 0 && seq <= newest_ - static_cast<std::int64_t>(kWindow)) return;
  if (!expected_) {
    expected_ = seq;
  } else if (seq < *expected_) {
    // Before anything was handed out, an earlier packet may still be the real start of the stream.
    if (started_ || *expected_ - seq > 64) return;
    expected_ = seq;
    scan_from_.reset();
  }
  Slot& s = slots_[static_cast<std::size_t>(seq) % kWindow];
  if (s.seq == seq) return;  // duplicate
  s.seq = seq;
  s.timestamp = packet.timestamp;
  s.marker = packet.marker;
  s.payload.assign(packet.payload.begin(), packet.payload.end());
  newest_ = std::max(newest_, seq);
  ++stored_;
  // Packets that fall out of the window are overwritten: give up what waited for them and go on at
  // the first packet still held, as at the start of a stream (a frame cut short there is dropped).
  const std::int64_t floor = newest_ - (static_cast<std::int64_t>(kWindow) - 2);
  if (*expected_ < floor) {
    std::int64_t first = floor;
    while (first < newest_ && !slot(first)) ++first;  // the newest packet is always held
    drop_to(first);
  }
}

bool Depacketizer::extent(std::int64_t start, std::int64_t& end) const {
  const Slot* first = slot(start);
  if (!first) return false;
  // The last packet is the marker, or the one before a timestamp change.
  for (std::int64_t last = start;; ++last) {
    const Slot* s = slot(last);
    if (!s || last - start > kMaxWait) return false;
    if (s->timestamp != first->timestamp) {
      end = last - 1;
      return true;
    }
    if (s->marker) {
      end = last;
      return true;
    }
  }
}

bool Depacketizer::carries_keyframe(std::int64_t start, std::int64_t end) const {
  if (codec_ == Codec::Vp8) {
    auto d = vp8::parse_descriptor(slot(start)->payload);
    return d && d->keyframe();
  }
  for (std::int64_t q = start; q <= end; ++q) {
    const auto& p = slot(q)->payload;
    if (p.empty()) continue;
    const std::uint8_t type = p[0] & 0x1F;
    if (type == h264::kIdr) return true;
    if (type == h264::kFuA && p.size() >= 2 && (p[1] & 0x80) && (p[1] & 0x1F) == h264::kIdr) return true;
    if (type == h264::kStapA)
      for (std::size_t at = 1; at + 2 < p.size(); at += 2 + (std::size_t{p[at]} << 8 | p[at + 1]))
        if ((p[at + 2] & 0x1F) == h264::kIdr) return true;
  }
  return false;
}

Depacketizer::Assembly Depacketizer::assemble(std::int64_t start, std::int64_t& end, bool& keyframe) {
  if (!extent(start, end)) return Assembly::Incomplete;
  const std::int64_t last = end;
  frame_.clear();
  keyframe = false;
  if (codec_ == Codec::Vp8) {
    for (std::int64_t q = start; q <= last; ++q) {
      auto d = vp8::parse_descriptor(slot(q)->payload);
      if (!d || (q == start) != d->starts_frame()) return Assembly::Corrupt;
      if (q == start) keyframe = d->keyframe();
      frame_.insert(frame_.end(), d->data.begin(), d->data.end());
    }
  } else {
    h264::DepacketizeState state;
    for (std::int64_t q = start; q <= last; ++q)
      if (!h264::depacketize(slot(q)->payload, frame_, state)) return Assembly::Corrupt;
    if (state.fu_open) return Assembly::Corrupt;
    keyframe = state.keyframe;
  }
  return Assembly::Complete;
}

std::optional<std::int64_t> Depacketizer::next_frame_start(std::int64_t from) const {
  for (std::int64_t q = from + 1; q <= newest_; ++q) {
    const Slot* s = slot(q);
    if (!s) continue;
    const Slot* before = slot(q - 1);
    if (s->payload.empty()) continue;
    if (before && (before->marker || before->payload.empty() || before->timestamp != s->timestamp)) return q;
    if (starts_frame(*s)) return q;
  }
  return std::nullopt;
}

void Depacketizer::drop_to(std::int64_t start) {
  // Count the frames given up by their last packets, at least the one that was blocked.
  std::uint64_t ends = 0;
  for (std::int64_t q = std::max(*expected_, start - static_cast<std::int64_t>(kWindow)); q < start; ++q)
    if (const Slot* s = slot(q); s && s->marker) ++ends;
  frames_dropped_ += std::max<std::uint64_t>(ends, 1);
  lost_since_keyframe_ = true;
  started_ = true;
  expected_ = start;
  scan_from_.reset();
}

bool Depacketizer::skip_blocked() {
  if (!expected_) return false;
  auto next = next_frame_start(*expected_);
  if (!next) return false;
  drop_to(*next);
  return true;
}

std::optional<Frame> Depacketizer::pop() {
  while (expected_) {
    // Padding-only packets (bandwidth probes) between frames take a sequence number and carry nothing.
    while (const Slot* s = slot(*expected_)) {
      if (!s->payload.empty()) break;
      ++*expected_;
      scan_from_.reset();
    }
    std::int64_t end = 0;
    bool keyframe = false;
    const Assembly a = assemble(*expected_, end, keyframe);
    if (a == Assembly::Complete) {
      const Slot* first = slot(*expected_);
      Frame f;
      f.data = frame_;
      f.timestamp = first->timestamp;
      f.keyframe = keyframe;
      if (keyframe) lost_since_keyframe_ = false;
      f.follows_loss = lost_since_keyframe_;
      f.first_sequence = static_cast<std::uint16_t>(*expected_);
      f.last_sequence = static_cast<std::uint16_t>(end);
      expected_ = end + 1;
      scan_from_.reset();
      started_ = true;
      ++frames_out_;
      return f;
    }
    if (a == Assembly::Corrupt) {
      drop_to(end + 1);
      continue;
    }
    if (newest_ - *expected_ >= kMaxWait && skip_blocked()) continue;
    // Look ahead for a complete keyframe, once per new packet.
    if (stored_ == scanned_at_) return std::nullopt;
    scanned_at_ = stored_;
    bool jumped = false;
    // Only packet headers are looked at here; the frame is assembled (and checked) once jumped to.
    // Complete frames already found to be no keyframe are not looked at again.
    bool gap = false;
    for (auto start = scan_from_ ? scan_from_ : next_frame_start(*expected_); start;) {
      std::int64_t e = 0;
      if (!extent(*start, e)) {
        gap = true;
        start = next_frame_start(*start);
        continue;
      }
      if (carries_keyframe(*start, e)) {
        drop_to(*start);
        jumped = true;
        break;
      }
      if (!gap) scan_from_ = e + 1;
      start = e + 1 <= newest_ ? std::optional<std::int64_t>(e + 1) : std::nullopt;
    }
    if (!jumped) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvelin::rtp
