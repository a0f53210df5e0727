/*
 * Turns STUN messages into bytes and back for the ICE layer. `parse` checks the header, walks the
 * 4-byte-aligned attributes into a `Message` and checks FINGERPRINT if present. It only records
 * where MESSAGE-INTEGRITY sits, so `verify_integrity` must be given the same bytes and that
 * `Message` together with the key. `encode` does the reverse: it writes the header with a zero
 * length, appends attributes through `put_attr`, and patches the length field before each hash and
 * again at the end.
 */
#include "quorvelin/rtc/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace quorvelin::rtc::stun {
namespace {

// Attribute types that `parse` reads and `encode` writes; `parse` steps over any other type
// without looking at its value.
constexpr std::uint16_t kAttrUsername = 0x0006;
constexpr std::uint16_t kAttrIntegrity = 0x0008;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrXorMapped = 0x0020;
constexpr std::uint16_t kAttrPriority = 0x0024;
constexpr std::uint16_t kAttrUseCandidate = 0x0025;
constexpr std::uint16_t kAttrSoftware = 0x8022;
constexpr std::uint16_t kAttrFingerprint = 0x8028;
constexpr std::uint16_t kAttrIceControlled = 0x8029;
constexpr std::uint16_t kAttrIceControlling = 0x802A;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// Big-endian readers over raw bytes, so they need no alignment; callers must have checked that
// enough bytes remain.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x >> 16));
  put16(v, static_cast<std::uint16_t>(x));
}
void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  put32(v, static_cast<std::uint32_t>(x >> 32));
  put32(v, static_cast<std::uint32_t>(x));
}
// Overwrites two bytes in place; used only to patch the header's length field at offset 2.
void set16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}

// The length field holds the unpadded value size, and zeros are added until the buffer is
// 4-aligned. A 5-byte username gives length 5 plus 3 pad bytes. This relies on `v` already being
// 4-aligned, which the 20-byte header and every earlier attribute ensure.
void put_attr(std::vector<std::uint8_t>& v, std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(v, type);
  put16(v, static_cast<std::uint16_t>(value.size()));
  v.insert(v.end(), value.begin(), value.end());
  while (v.size() % 4 != 0) v.push_back(0);
}

void put_text(std::vector<std::uint8_t>& v, std::uint16_t type, const std::string& s) {
  put_attr(v, type, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The port is XORed with the high 16 bits of the cookie and the address with header bytes from
// offset 4 on. That is the cookie alone for IPv4, and the cookie plus the transaction ID for IPv6.
// A family other than 1 or 2, or a size other than 8 or 20, gives nullopt.
std::optional<SocketAddr> read_xor_address(std::span<const std::uint8_t> value, const std::uint8_t* header) {
  if (value.size() < 8) return std::nullopt;
  std::uint8_t family = value[1];
  SocketAddr addr;
  addr.port = static_cast<std::uint16_t>(be16(&value[2]) ^ (kMagicCookie >> 16));
  if (family == 1) {
    if (value.size() != 8) return std::nullopt;
    for (int i = 0; i < 4; ++i) addr.ip.bytes[i] = value[4 + i] ^ header[4 + i];
    return addr;
  }
  if (family == 2) {
    if (value.size() != 20) return std::nullopt;
    addr.ip.v6 = true;
    for (int i = 0; i < 16; ++i) addr.ip.bytes[i] = value[4 + i] ^ header[4 + i];
    return addr;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // The 256-entry table is built once, on first use, by a thread-safe static initialiser.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The register starts at all ones and the result is inverted, so empty input gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TransactionId random_transaction_id() {
  TransactionId id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

// The two top bits must be clear and the cookie must be in place. The length must be a multiple of
// 4 and match the datagram exactly, so a bare 20-byte header with length 0 passes.
bool looks_like_stun(std::span<const std::uint8_t> d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 && be32(&d[4]) == kMagicCookie && be16(&d[2]) % 4 == 0 &&
         std::size_t{be16(&d[2])} + 20 == d.size();
}

std::optional<Message> parse(std::span<const std::uint8_t> d) {
  if (!looks_like_stun(d)) return std::nullopt;
  Message m;
  std::uint16_t type = be16(&d[0]);
  // Class bits sit at bits 4 and 8 of the type, and the method fills the other 12 bits. For type
  // 0x0101, cls = 0 | 2 = 2 and method = 1.
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  m.method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(m.transaction_id.data(), &d[8], 12);

  std::size_t pos = 20;
  bool after_integrity = false;
  while (pos < d.size()) {
    if (d.size() - pos < 4) return std::nullopt;
    std::uint16_t at = be16(&d[pos]);
    std::size_t len = be16(&d[pos + 2]);
    // Values are padded to 4 bytes: a length of 5 takes 8 bytes.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    // `pos < d.size()` holds here, so the subtraction cannot wrap.
    if (d.size() - pos - 4 < padded) return std::nullopt;
    std::span<const std::uint8_t> value = d.subspan(pos + 4, len);
    // Tested only after the next attribute header has been read, so any attribute after
    // FINGERPRINT rejects the whole message.
    if (m.has_fingerprint) return std::nullopt;  // nothing may follow FINGERPRINT
    if (after_integrity && at != kAttrFingerprint) {
      // Attributes after MESSAGE-INTEGRITY are not covered by it: ignore them.
      pos += 4 + padded;
      continue;
    }
    switch (at) {
      case kAttrUsername: m.username.emplace(value.begin(), value.end()); break;
      case kAttrSoftware: m.software.emplace(value.begin(), value.end()); break;
      case kAttrPriority:
        if (len != 4) return std::nullopt;
        m.priority = be32(value.data());
        break;
      case kAttrUseCandidate: m.use_candidate = true; break;
      case kAttrIceControlling:
        if (len != 8) return std::nullopt;
        m.ice_controlling = be64(value.data());
        break;
      case kAttrIceControlled:
        if (len != 8) return std::nullopt;
        m.ice_controlled = be64(value.data());
        break;
      case kAttrXorMapped:
        m.xor_mapped_address = read_xor_address(value, d.data());
        if (!m.xor_mapped_address) return std::nullopt;
        break;
      case kAttrErrorCode:
        if (len < 4) return std::nullopt;
        // The class digit is in the low 3 bits of byte 2 and the number in byte 3: bytes 4 and 1
        // give 401.
        m.error_code = static_cast<std::uint16_t>((value[2] & 0x7) * 100 + value[3]);
        m.error_reason.assign(value.begin() + 4, value.end());
        break;
      case kAttrIntegrity:
        if (len != 20) return std::nullopt;
        // Records the attribute header's start, not its value; `verify_integrity` reads the MAC at
        // offset +4.
        m.integrity_offset = pos;
        after_integrity = true;
        break;
      case kAttrFingerprint: {
        // FINGERPRINT must be the last 8 bytes. Its CRC covers everything before it, with the
        // header length already counting it, as `looks_like_stun` demanded.
        if (len != 4 || pos + 8 != d.size()) return std::nullopt;
        if ((crc32(d.first(pos)) ^ kFingerprintXor) != be32(value.data())) return std::nullopt;
        m.has_fingerprint = true;
        break;
      }
      default: break;  // unknown optional or comprehension-required: the ICE layer only needs the above
    }
    pos += 4 + padded;
  }
  return m;
}

// The MAC is computed over the prefix before MESSAGE-INTEGRITY, with the length patched as if the
// message ended right after that attribute. With the attribute at 48, the length becomes 52. The
// comparison runs in constant time.
bool verify_integrity(std::span<const std::uint8_t> d, const Message& parsed, std::string_view key) {
  if (!parsed.integrity_offset) return false;
  std::size_t at = *parsed.integrity_offset;
  if (at + 24 > d.size()) return false;
  // The length field covers everything up to and including MESSAGE-INTEGRITY.
  std::vector<std::uint8_t> copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at));
  set16(copy, 2, static_cast<std::uint16_t>(at + 24 - 20));
  auto mac = hmac_sha1(key, copy);
  return CRYPTO_memcmp(mac.data(), &d[at + 4], 20) == 0;
}

std::vector<std::uint8_t> encode(const Message& m, std::string_view key, bool fingerprint) {
  std::vector<std::uint8_t> v;
  v.reserve(128);
  std::uint16_t c = static_cast<std::uint16_t>(m.cls);
  // The inverse of the unpacking in `parse`: method 1 with class 2 gives 0x0101.
  std::uint16_t type = static_cast<std::uint16_t>((m.method & 0x000F) | ((m.method & 0x0070) << 1) |
                                                  ((m.method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  put16(v, type);
  // Length placeholder, patched below.
  put16(v, 0);
  put32(v, kMagicCookie);
  v.insert(v.end(), m.transaction_id.begin(), m.transaction_id.end());

  if (m.software) put_text(v, kAttrSoftware, *m.software);
  if (m.username) put_text(v, kAttrUsername, *m.username);
  if (m.error_code) {
    std::vector<std::uint8_t> e{0, 0, static_cast<std::uint8_t>(*m.error_code / 100),
                                static_cast<std::uint8_t>(*m.error_code % 100)};
    e.insert(e.end(), m.error_reason.begin(), m.error_reason.end());
    put_attr(v, kAttrErrorCode, e);
  }
  if (m.xor_mapped_address) {
    const SocketAddr& a = *m.xor_mapped_address;
    std::vector<std::uint8_t> x{0, static_cast<std::uint8_t>(a.ip.v6 ? 2 : 1)};
    put16(x, static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)));
    std::size_t n = a.ip.v6 ? 16 : 4;
    // `v[4..]` already holds the cookie and transaction ID, the same bytes `read_xor_address` XORs
    // with.
    for (std::size_t i = 0; i < n; ++i) x.push_back(a.ip.bytes[i] ^ v[4 + i]);
    put_attr(v, kAttrXorMapped, x);
  }
  if (m.priority) {
    std::vector<std::uint8_t> x;
    put32(x, *m.priority);
    put_attr(v, kAttrPriority, x);
  }
  if (m.use_candidate) put_attr(v, kAttrUseCandidate, {});
  if (m.ice_controlling) {
    std::vector<std::uint8_t> x;
    put64(x, *m.ice_controlling);
    put_attr(v, kAttrIceControlling, x);
  }
  if (m.ice_controlled) {
    std::vector<std::uint8_t> x;
    put64(x, *m.ice_controlled);
    put_attr(v, kAttrIceControlled, x);
  }
  // An empty key leaves out MESSAGE-INTEGRITY. Otherwise the length is set to include the 24-byte
  // attribute before hashing, matching what `verify_integrity` rebuilds.
  if (!key.empty()) {
    set16(v, 2, static_cast<std::uint16_t>(v.size() + 24 - 20));
    auto mac = hmac_sha1(key, v);
    put_attr(v, kAttrIntegrity, mac);
  }
  if (fingerprint) {
    // The length now counts the 8-byte FINGERPRINT, and the CRC covers any MESSAGE-INTEGRITY
    // written above.
    set16(v, 2, static_cast<std::uint16_t>(v.size() + 8 - 20));
    std::vector<std::uint8_t> x;
    put32(x, crc32(v) ^ kFingerprintXor);
    put_attr(v, kAttrFingerprint, x);
  }
  // The final length excludes the header. When FINGERPRINT was written, this repeats the value
  // patched before it.
  set16(v, 2, static_cast<std::uint16_t>(v.size() - 20));
  return v;
}

}  // namespace quorvelin::rtc::stun
