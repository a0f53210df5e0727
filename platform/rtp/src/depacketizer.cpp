#include "quorvelin/rtp/depacketizer.h"

#include <algorithm>
#include <utility>

#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/vp8.h"

namespace quorvelin::rtp {

Depacketizer::Depacketizer(Codec codec) : codec_(codec), slots_(kWindow) {}

const Depacketizer::Slot* Depacketizer::slot(std::int64_t seq) const {
  ++slot_visits_;
  if (seq < 0) return nullptr;
  const Slot& s = slots_[static_cast<std::size_t>(seq) % kWindow];
  return s.seq == seq ? &s : nullptr;
}

Depacketizer::Slot* Depacketizer::slot(std::int64_t seq) { return const_cast<Slot*>(std::as_const(*this).slot(seq)); }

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
  s.run_end = seq;
  s.payload.assign(packet.payload.begin(), packet.payload.end());
  newest_ = std::max(newest_, seq);
  ++stored_;
  // This packet can make itself or the next one a frame start.
  if (seq <= quiet_to_) quiet_to_ = seq - 1;
  // Packets that fall out of the window are overwritten: give up what waited for them and go on at
  // the first packet still held, as at the start of a stream (a frame cut short there is dropped).
  const std::int64_t floor = newest_ - (static_cast<std::int64_t>(kWindow) - 2);
  if (*expected_ < floor) {
    std::int64_t first = floor;
    while (first < newest_ && !slot(first)) ++first;  // the newest packet is always held
    drop_to(first);
  }
}

bool Depacketizer::extent(std::int64_t start, std::int64_t& end, std::int64_t& stop) {
  stop = start;
  const Slot* first = slot(start);
  if (!first) return false;
  // The last packet is the marker, or the one before a timestamp change. Packets already walked
  // past from an earlier start of the same run are jumped over.
  bool found = false;
  for (;;) {
    const Slot* s = slot(stop);
    if (!s || stop - start > kMaxWait) break;
    if (s->timestamp != first->timestamp) {
      end = stop - 1;
      found = true;
      break;
    }
    if (s->marker) {
      end = stop;
      found = true;
      break;
    }
    stop = std::max(stop + 1, s->run_end);
  }
  // Each packet passed on the way now knows its run reaches `stop`, so no packet is walked over
  // again and again when many frames seem to begin in one long run (a hostile sender).
  for (std::int64_t q = start; q < stop;) {
    Slot* s = slot(q);
    const std::int64_t next = std::max(q + 1, s->run_end);
    s->run_end = stop;
    q = next;
  }
  return found;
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
  std::int64_t stop = 0;
  if (!extent(start, end, stop)) return Assembly::Incomplete;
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

bool Depacketizer::frame_start(std::int64_t q) const {
  const Slot* s = slot(q);
  if (!s || s->payload.empty()) return false;
  const Slot* before = slot(q - 1);
  if (before && (before->marker || before->payload.empty() || before->timestamp != s->timestamp)) return true;
  return starts_frame(*s);
}

std::optional<std::int64_t> Depacketizer::next_frame_start(std::int64_t from) {
  std::int64_t q = from + 1;
  for (; q <= newest_; ++q) {
    if (q > quiet_from_ && q <= quiet_to_) q = quiet_to_ + 1;  // known to hold no start
    if (q > newest_ || frame_start(q)) break;
  }
  // Remember the stretch without a start, joined to the one known when they meet.
  const std::int64_t to = std::min(q, newest_ + 1) - 1;
  if (from <= quiet_to_ && quiet_from_ <= to) {
    quiet_from_ = std::min(quiet_from_, from);
    quiet_to_ = std::max(quiet_to_, to);
  } else {
    quiet_from_ = from;
    quiet_to_ = to;
  }
  if (q > newest_) return std::nullopt;
  return q;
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

std::optional<std::int64_t> Depacketizer::find_keyframe() {
  // Complete frames already found to be no keyframe are not looked at again.
  bool gap = false;
  for (auto start = scan_from_ ? scan_from_ : next_frame_start(*expected_); start;) {
    std::int64_t e = 0;
    std::int64_t stop = 0;
    if (!extent(*start, e, stop)) {
      gap = true;
      // A packet missing at `stop` leaves every frame start in the run just walked incomplete too:
      // the next candidate lies beyond it.
      start = next_frame_start(slot(stop) ? *start : std::max(*start, stop - 1));
      continue;
    }
    if (carries_keyframe(*start, e)) return start;
    if (!gap) scan_from_ = e + 1;
    start = e + 1 <= newest_ ? std::optional<std::int64_t>(e + 1) : std::nullopt;
  }
  return std::nullopt;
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
    // Look ahead for a complete keyframe, once per new packet (none when nothing follows).
    if (stored_ == scanned_at_ || *expected_ >= newest_) return std::nullopt;
    scanned_at_ = stored_;
    // Only packet headers are looked at here; the frame is assembled (and checked) once jumped to.
    auto key = find_keyframe();
    if (!key) return std::nullopt;
    drop_to(*key);
  }
  return std::nullopt;
}

}  // namespace quorvelin::rtp
