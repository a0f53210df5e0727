#include "quorvelin/rtp/packet.h"

#include <cstring>

#include "bytes.h"
#include "quorvelin/base/invariant.h"

namespace quorvelin::rtp {

using namespace detail;

namespace {

std::size_t extension_block_size(const Header& h) {
  if (h.extension_count == 0) return 0;
  std::size_t elements = 0;
  for (std::size_t i = 0; i < h.extension_count; ++i) elements += 1 + h.extensions[i].size;
  return 4 + (elements + 3) / 4 * 4;
}

}  // namespace

void Header::add_extension(const Extension& e) {
  base::invariant(extension_count < kMaxExtensions, "too many RTP header extensions");
  extensions[extension_count++] = e;
}

std::size_t Header::size() const {
  return kFixedHeaderSize + 4 * std::size_t{csrc_count} + extension_block_size(*this);
}

std::expected<std::size_t, Error> finish_packet(const Header& h, std::span<std::uint8_t> buffer,
                                                std::size_t payload_size) {
  if (h.payload_type > 127 || h.csrc_count > 15) return std::unexpected(Error::Kind::Malformed);
  for (std::size_t i = 0; i < h.extension_count; ++i) {
    const Extension& e = h.extensions[i];
    if (e.id < 1 || e.id > 14 || e.size < 1 || e.size > kMaxExtensionSize)
      return std::unexpected(Error::Kind::BadExtension);
  }
  const std::size_t header_size = h.size();
  const std::size_t total = header_size + payload_size + h.padding;
  if (buffer.size() < total) return std::unexpected(Error::Kind::BufferTooSmall);

  std::uint8_t* p = buffer.data();
  p[0] = static_cast<std::uint8_t>(0x80 | (h.padding ? 0x20 : 0) | (h.extension_count ? 0x10 : 0) | h.csrc_count);
  p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  put16(p + 2, h.sequence);
  put32(p + 4, h.timestamp);
  put32(p + 8, h.ssrc);
  std::size_t at = kFixedHeaderSize;
  for (std::size_t i = 0; i < h.csrc_count; ++i, at += 4) put32(p + at, h.csrc[i]);
  if (h.extension_count) {
    const std::size_t block = extension_block_size(h);
    put16(p + at, 0xBEDE);
    put16(p + at + 2, static_cast<std::uint16_t>((block - 4) / 4));
    std::size_t e_at = at + 4;
    for (std::size_t i = 0; i < h.extension_count; ++i) {
      const Extension& e = h.extensions[i];
      p[e_at++] = static_cast<std::uint8_t>(e.id << 4 | (e.size - 1));
      std::memcpy(p + e_at, e.data.data(), e.size);
      e_at += e.size;
    }
    std::memset(p + e_at, 0, at + block - e_at);  // padding of the block, read as ID 0
    at += block;
  }
  if (h.padding) {
    std::uint8_t* pad = p + header_size + payload_size;
    std::memset(pad, 0, h.padding - 1u);
    pad[h.padding - 1] = h.padding;
  }
  return total;
}

std::expected<std::size_t, Error> write_packet(const Header& h, std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out) {
  const std::size_t header_size = h.size();
  if (out.size() < header_size + payload.size() + h.padding) return std::unexpected(Error::Kind::BufferTooSmall);
  if (!payload.empty()) std::memmove(out.data() + header_size, payload.data(), payload.size());
  return finish_packet(h, out, payload.size());
}

std::uint32_t PacketView::csrc(std::size_t i) const {
  base::invariant(i < csrc_count, "CSRC index out of range");
  return get32(csrc_bytes.data() + 4 * i);
}

std::optional<std::span<const std::uint8_t>> PacketView::extension(std::uint8_t id) const {
  if (!has_extension || id == 0) return std::nullopt;
  const std::uint8_t* p = extension_data.data();
  const std::size_t n = extension_data.size();
  std::size_t at = 0;
  if (extension_profile == 0xBEDE) {
    while (at < n) {
      const std::uint8_t b = p[at];
      if (b == 0) {  // padding between elements
        ++at;
        continue;
      }
      const std::uint8_t eid = b >> 4;
      if (eid == 15) return std::nullopt;  // reserved: stop reading the block
      const std::size_t len = (b & 0x0F) + 1u;
      if (at + 1 + len > n) return std::nullopt;
      if (eid == id) return extension_data.subspan(at + 1, len);
      at += 1 + len;
    }
  } else if ((extension_profile & 0xFFF0) == 0x1000) {
    while (at < n) {
      const std::uint8_t eid = p[at];
      if (eid == 0) {
        ++at;
        continue;
      }
      if (at + 2 > n) return std::nullopt;
      const std::size_t len = p[at + 1];
      if (at + 2 + len > n) return std::nullopt;
      if (eid == id) return extension_data.subspan(at + 2, len);
      at += 2 + len;
    }
  }
  return std::nullopt;
}

std::expected<PacketView, Error> parse_packet(std::span<const std::uint8_t> data) {
  if (data.size() < kFixedHeaderSize) return std::unexpected(Error::Kind::Truncated);
  const std::uint8_t* p = data.data();
  if ((p[0] >> 6) != 2) return std::unexpected(Error::Kind::BadVersion);
  PacketView v;
  const bool has_padding = p[0] & 0x20;
  v.has_extension = p[0] & 0x10;
  v.csrc_count = p[0] & 0x0F;
  v.marker = p[1] & 0x80;
  v.payload_type = p[1] & 0x7F;
  v.sequence = get16(p + 2);
  v.timestamp = get32(p + 4);
  v.ssrc = get32(p + 8);
  std::size_t at = kFixedHeaderSize;
  if (data.size() < at + 4u * v.csrc_count) return std::unexpected(Error::Kind::Truncated);
  v.csrc_bytes = data.subspan(at, 4u * v.csrc_count);
  at += 4u * v.csrc_count;
  if (v.has_extension) {
    if (data.size() < at + 4) return std::unexpected(Error::Kind::Truncated);
    v.extension_profile = get16(p + at);
    const std::size_t words = get16(p + at + 2);
    if (data.size() - at - 4 < words * 4) return std::unexpected(Error::Kind::Truncated);
    v.extension_data = data.subspan(at + 4, words * 4);
    at += 4 + words * 4;
  }
  v.header_size = at;
  std::size_t end = data.size();
  if (has_padding) {
    const std::uint8_t count = p[end - 1];
    if (count == 0 || count > end - at) return std::unexpected(Error::Kind::BadPadding);
    v.padding = count;
    end -= count;
  }
  v.payload = data.subspan(at, end - at);
  return v;
}

namespace {
constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;  // seconds from 1900 to 1970
}

std::uint64_t to_ntp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::uint64_t>(since / 1'000'000'000) + kNtpUnixOffset;
  const auto nanos = static_cast<std::uint64_t>(since % 1'000'000'000);
  return secs << 32 | ((nanos << 32) / 1'000'000'000);
}

std::chrono::system_clock::time_point from_ntp(std::uint64_t ntp) {
  using namespace std::chrono;
  const auto secs = static_cast<std::int64_t>(ntp >> 32) - static_cast<std::int64_t>(kNtpUnixOffset);
  // Round the fraction to the nearest nanosecond so to_ntp/from_ntp round-trips.
  const auto nanos = static_cast<std::int64_t>(((ntp & 0xFFFFFFFFULL) * 1'000'000'000ULL + (1ULL << 31)) >> 32);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

Extension abs_capture_time_extension(std::uint8_t id, const AbsCaptureTime& value) {
  Extension e;
  e.id = id;
  put64(e.data.data(), value.ntp);
  e.size = 8;
  if (value.clock_offset) {
    put64(e.data.data() + 8, static_cast<std::uint64_t>(*value.clock_offset));
    e.size = 16;
  }
  return e;
}

std::optional<AbsCaptureTime> read_abs_capture_time(std::span<const std::uint8_t> data) {
  if (data.size() != 8 && data.size() != 16) return std::nullopt;
  AbsCaptureTime t;
  t.ntp = get64(data.data());
  if (data.size() == 16) t.clock_offset = static_cast<std::int64_t>(get64(data.data() + 8));
  return t;
}

Extension transport_sequence_extension(std::uint8_t id, std::uint16_t sequence) {
  Extension e;
  e.id = id;
  e.size = 2;
  put16(e.data.data(), sequence);
  return e;
}

std::optional<std::uint16_t> read_transport_sequence(std::span<const std::uint8_t> data) {
  if (data.size() != 2) return std::nullopt;
  return get16(data.data());
}

std::int64_t SequenceUnwrapper::unwrap(std::uint16_t sequence) {
  if (!last_) {
    last_ = sequence;
    return *last_;
  }
  const auto delta = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(*last_)));
  const std::int64_t value = *last_ + delta;
  if (value > *last_) last_ = value;
  return value;
}

}  // namespace quorvelin::rtp
