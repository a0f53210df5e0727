#include "quorvelin/rtp/rtcp.h"

#include <cstring>

#include "bytes.h"

namespace quorvelin::rtp::rtcp {

using namespace detail;

namespace {

constexpr std::size_t kBlockSize = 24;

void write_common(std::uint8_t* p, std::uint8_t count, std::uint8_t type, std::size_t length) {
  p[0] = static_cast<std::uint8_t>(0x80 | count);
  p[1] = type;
  put16(p + 2, static_cast<std::uint16_t>(length / 4 - 1));
}

void write_block(std::uint8_t* p, const ReportBlock& b) {
  put32(p, b.ssrc);
  p[4] = b.fraction_lost;
  // Clamp to the 24-bit signed range rather than wrapping into a wrong sign.
  const std::int32_t lost = b.cumulative_lost > 0x7FFFFF    ? 0x7FFFFF
                            : b.cumulative_lost < -0x800000 ? -0x800000
                                                            : b.cumulative_lost;
  put24(p + 5, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
  put32(p + 8, b.highest_sequence);
  put32(p + 12, b.jitter);
  put32(p + 16, b.last_sr);
  put32(p + 20, b.delay_since_last_sr);
}

ReportBlock read_block(const std::uint8_t* p) {
  ReportBlock b;
  b.ssrc = get32(p);
  b.fraction_lost = p[4];
  std::uint32_t lost = get24(p + 5);
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend
  b.cumulative_lost = static_cast<std::int32_t>(lost);
  b.highest_sequence = get32(p + 8);
  b.jitter = get32(p + 12);
  b.last_sr = get32(p + 16);
  b.delay_since_last_sr = get32(p + 20);
  return b;
}

std::expected<std::size_t, Error> write_report(std::uint8_t type, std::uint32_t ssrc, const SenderInfo* info,
                                               std::span<const ReportBlock> blocks, std::span<std::uint8_t> out) {
  if (blocks.size() > kMaxReportBlocks) return std::unexpected(Error::Kind::Malformed);
  const std::size_t len = 8 + (info ? 20 : 0) + kBlockSize * blocks.size();
  if (out.size() < len) return std::unexpected(Error::Kind::BufferTooSmall);
  std::uint8_t* p = out.data();
  write_common(p, static_cast<std::uint8_t>(blocks.size()), type, len);
  put32(p + 4, ssrc);
  std::size_t at = 8;
  if (info) {
    put64(p + 8, info->ntp);
    put32(p + 16, info->rtp_timestamp);
    put32(p + 20, info->packet_count);
    put32(p + 24, info->octet_count);
    at = 28;
  }
  for (const ReportBlock& b : blocks) {
    write_block(p + at, b);
    at += kBlockSize;
  }
  return len;
}

std::expected<std::size_t, Error> write_feedback(std::uint8_t type, std::uint8_t format, std::uint32_t sender,
                                                 std::uint32_t media, std::size_t fci, std::span<std::uint8_t> out) {
  const std::size_t len = 12 + fci;
  if (out.size() < len) return std::unexpected(Error::Kind::BufferTooSmall);
  write_common(out.data(), format, type, len);
  put32(out.data() + 4, sender);
  put32(out.data() + 8, media);
  return len;
}

}  // namespace

std::expected<std::size_t, Error> write_sender_report(std::uint32_t ssrc, const SenderInfo& info,
                                                      std::span<const ReportBlock> blocks,
                                                      std::span<std::uint8_t> out) {
  return write_report(kSenderReport, ssrc, &info, blocks, out);
}

std::expected<std::size_t, Error> write_receiver_report(std::uint32_t ssrc, std::span<const ReportBlock> blocks,
                                                        std::span<std::uint8_t> out) {
  return write_report(kReceiverReport, ssrc, nullptr, blocks, out);
}

std::expected<std::size_t, Error> write_sdes_cname(std::uint32_t ssrc, std::string_view cname,
                                                   std::span<std::uint8_t> out) {
  if (cname.size() > 255) return std::unexpected(Error::Kind::Malformed);
  // SSRC, CNAME item, then at least one zero byte ending the item list, up to a 32-bit boundary.
  const std::size_t len = 4 + (4 + 2 + cname.size() + 1 + 3) / 4 * 4;
  if (out.size() < len) return std::unexpected(Error::Kind::BufferTooSmall);
  std::uint8_t* p = out.data();
  std::memset(p, 0, len);
  write_common(p, 1, kSdes, len);
  put32(p + 4, ssrc);
  p[8] = 1;  // CNAME
  p[9] = static_cast<std::uint8_t>(cname.size());
  if (!cname.empty()) std::memcpy(p + 10, cname.data(), cname.size());
  return len;
}

std::expected<std::size_t, Error> write_bye(std::span<const std::uint32_t> ssrcs, std::span<std::uint8_t> out) {
  if (ssrcs.size() > 31) return std::unexpected(Error::Kind::Malformed);
  const std::size_t len = 4 + 4 * ssrcs.size();
  if (out.size() < len) return std::unexpected(Error::Kind::BufferTooSmall);
  write_common(out.data(), static_cast<std::uint8_t>(ssrcs.size()), kBye, len);
  for (std::size_t i = 0; i < ssrcs.size(); ++i) put32(out.data() + 4 + 4 * i, ssrcs[i]);
  return len;
}

std::expected<std::size_t, Error> write_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                            std::span<std::uint8_t> out) {
  return write_feedback(kPayloadFeedback, 1, sender_ssrc, media_ssrc, 0, out);
}

std::expected<std::size_t, Error> write_fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence,
                                            std::span<std::uint8_t> out) {
  // The common header's media SSRC is zero; the target is named in the FCI entry.
  auto len = write_feedback(kPayloadFeedback, 4, sender_ssrc, 0, 8, out);
  if (!len) return len;
  put32(out.data() + 12, media_ssrc);
  out[16] = sequence;
  out[17] = out[18] = out[19] = 0;
  return len;
}

std::expected<std::size_t, Error> write_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                             std::span<const std::uint16_t> lost, std::span<std::uint8_t> out) {
  if (lost.empty()) return std::unexpected(Error::Kind::Malformed);
  // Count the items first so the buffer check comes before any write.
  std::size_t items = 0;
  std::uint16_t pid = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    const std::uint16_t d = static_cast<std::uint16_t>(lost[i] - pid);
    if (i == 0 || d > 16) {
      pid = lost[i];
      ++items;
    }
  }
  if (items > 0xFFFF - 2) return std::unexpected(Error::Kind::Malformed);  // beyond the 16-bit length field
  auto len = write_feedback(kTransportFeedback, 1, sender_ssrc, media_ssrc, 4 * items, out);
  if (!len) return len;
  std::uint8_t* p = out.data() + 12 - 4;
  std::uint16_t blp = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    const std::uint16_t d = static_cast<std::uint16_t>(lost[i] - pid);
    if (i == 0 || d > 16) {
      if (i != 0) put16(p + 2, blp);
      p += 4;
      pid = lost[i];
      blp = 0;
      put16(p, pid);
    } else if (d > 0) {
      blp = static_cast<std::uint16_t>(blp | 1u << (d - 1));
    }
  }
  put16(p + 2, blp);
  return len;
}

namespace {

// Checks the items of one SDES packet (after its 4-byte header); calls back when `sink` is given.
bool walk_sdes(std::span<const std::uint8_t> body, std::size_t chunks, Sink* sink) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    if (body.size() - at < 4) return false;
    const std::uint32_t ssrc = get32(body.data() + at);
    at += 4;
    for (;;) {
      if (at >= body.size()) return false;
      const std::uint8_t type = body[at];
      if (type == 0) {
        at = (at + 4) / 4 * 4;  // the end byte, then padding to the next 32-bit boundary
        break;
      }
      if (body.size() - at < 2) return false;
      const std::size_t len = body[at + 1];
      if (body.size() - at - 2 < len) return false;
      if (type == 1 && sink)
        sink->cname(ssrc, std::string_view(reinterpret_cast<const char*>(body.data() + at + 2), len));
      at += 2 + len;
    }
    if (at > body.size()) return false;
  }
  return true;
}

// One packet of the compound, with its padding removed. Returns false when it is malformed; dispatches
// to `sink` when one is given.
bool handle(std::span<const std::uint8_t> pkt, Sink* sink) {
  const std::uint8_t count = pkt[0] & 0x1F;
  const std::uint8_t type = pkt[1];
  const std::uint8_t* p = pkt.data();
  const std::size_t n = pkt.size();
  switch (type) {
    case kSenderReport:
    case kReceiverReport: {
      const std::size_t fixed = type == kSenderReport ? 28 : 8;
      if (n < fixed + kBlockSize * count) return false;
      if (sink) {
        const std::uint32_t ssrc = get32(p + 4);
        if (type == kSenderReport)
          sink->sender_report(ssrc, SenderInfo{get64(p + 8), get32(p + 16), get32(p + 20), get32(p + 24)});
        else sink->receiver_report(ssrc);
        for (std::size_t i = 0; i < count; ++i) sink->report_block(ssrc, read_block(p + fixed + kBlockSize * i));
      }
      return true;
    }
    case kSdes: return walk_sdes(pkt.subspan(4), count, sink);
    case kBye: {
      if (n < 4 + 4u * count) return false;
      if (n > 4 + 4u * count && n - 4 - 4u * count < 1u + p[4 + 4 * count]) return false;  // reason text
      if (sink)
        for (std::size_t i = 0; i < count; ++i) sink->bye(get32(p + 4 + 4 * i));
      return true;
    }
    case kTransportFeedback:
    case kPayloadFeedback: {
      if (n < 12) return false;
      const std::uint32_t sender = get32(p + 4);
      const std::uint32_t media = get32(p + 8);
      const std::size_t fci = n - 12;
      if (type == kTransportFeedback && count == 1) {
        if (fci == 0 || fci % 4) return false;
        if (sink)
          for (std::size_t at = 12; at < n; at += 4) {
            const std::uint16_t pid = get16(p + at);
            const std::uint16_t blp = get16(p + at + 2);
            sink->nack(sender, media, pid);
            for (unsigned b = 0; b < 16; ++b)
              if (blp & (1u << b)) sink->nack(sender, media, static_cast<std::uint16_t>(pid + b + 1));
          }
        return true;
      }
      if (type == kPayloadFeedback && count == 1) {
        if (sink) sink->pli(sender, media);
        return true;
      }
      if (type == kPayloadFeedback && count == 4) {
        if (fci == 0 || fci % 8) return false;
        if (sink)
          for (std::size_t at = 12; at < n; at += 8) sink->fir(sender, get32(p + at), p[at + 4]);
        return true;
      }
      if (sink) sink->other(type, count);
      return true;
    }
    default:
      if (sink) sink->other(type, count);
      return true;
  }
}

// Walks the compound; each packet (padding removed) goes to `handle`.
bool walk(std::span<const std::uint8_t> data, Sink* sink) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return false;
    const std::uint8_t* p = data.data() + at;
    if ((p[0] >> 6) != 2) return false;
    if (p[1] < 192 || p[1] > 223) return false;  // RTP, or not RTCP at all
    const std::size_t len = (std::size_t{get16(p + 2)} + 1) * 4;
    if (data.size() - at < len) return false;
    std::size_t used = len;
    if (p[0] & 0x20) {
      if (at + len != data.size()) return false;  // only the last packet may be padded
      const std::uint8_t pad = p[len - 1];
      if (pad == 0 || pad > len - 4) return false;
      used -= pad;
    }
    if (!handle(data.subspan(at, used), sink)) return false;
    at += len;
  }
  return true;
}

}  // namespace

std::expected<void, Error> parse_compound(std::span<const std::uint8_t> data, Sink& sink) {
  if (data.empty()) return std::unexpected(Error::Kind::Truncated);
  if (!walk(data, nullptr)) return std::unexpected(Error::Kind::Malformed);
  walk(data, &sink);
  return {};
}

}  // namespace quorvelin::rtp::rtcp
