// STUN against the RFC 5769 test vectors, and what an ICE agent must refuse.
#include <gtest/gtest.h>

#include <string_view>

#include "quorvelin/rtc/stun.h"

namespace quorvelin::rtc::stun {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 section 2.1 to 2.3.
const auto kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");
const auto kResponseV4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");
const auto kResponseV6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");
constexpr std::string_view kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(Stun, Rfc5769RequestParsesAndAuthenticates) {
  auto m = parse(kRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_EQ(m->method, kBinding);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->software, "STUN test client");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36u);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(verify_integrity(kRequest, *m, kPassword));
  EXPECT_FALSE(verify_integrity(kRequest, *m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(Stun, Rfc5769ResponsesGiveTheMappedAddress) {
  struct Case {
    const std::vector<std::uint8_t>* bytes;
    const char* ip;
  } cases[] = {{&kResponseV4, "192.0.2.1"}, {&kResponseV6, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& c : cases) {
    auto m = parse(*c.bytes);
    ASSERT_TRUE(m) << c.ip;
    EXPECT_EQ(m->cls, Class::Success);
    ASSERT_TRUE(m->xor_mapped_address);
    EXPECT_EQ(m->xor_mapped_address->ip, *IpAddr::parse(c.ip));
    EXPECT_EQ(m->xor_mapped_address->port, 32853);
    EXPECT_TRUE(verify_integrity(*c.bytes, *m, kPassword));
  }
}

TEST(Stun, EncodingWritesTheRfc5769AddressAndAuthenticates) {
  // The vectors pad SOFTWARE with spaces where we pad with zeros, so compare the XOR-MAPPED-ADDRESS
  // attribute byte for byte (it follows the 16-byte SOFTWARE attribute in both) and check that our
  // MESSAGE-INTEGRITY and FINGERPRINT verify.
  struct Case {
    const std::vector<std::uint8_t>* vector;
    std::size_t address_size;
  } cases[] = {{&kResponseV4, 12}, {&kResponseV6, 24}};
  for (const auto& c : cases) {
    Message m = *parse(*c.vector);
    m.integrity_offset.reset();
    auto bytes = encode(m, kPassword, true);
    ASSERT_EQ(bytes.size(), c.vector->size());
    EXPECT_TRUE(std::equal(bytes.begin() + 36, bytes.begin() + 36 + static_cast<std::ptrdiff_t>(c.address_size),
                           c.vector->begin() + 36));
    auto back = parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->has_fingerprint);
    EXPECT_TRUE(verify_integrity(bytes, *back, kPassword));
  }
}

TEST(Stun, DamagedMessagesAreRefused) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t xor_with;
    bool parses;  // parse still succeeds, but integrity must fail
  } cases[] = {
      {"flipped username byte", 72, 0x01, false},  // FINGERPRINT catches it first
      {"wrong magic cookie", 4, 0x01, false},
      {"length not a multiple of four", 3, 0x01, false},
      {"first two bits set", 0, 0x80, false},
  };
  for (const auto& c : cases) {
    auto d = kRequest;
    d[c.at] ^= c.xor_with;
    EXPECT_EQ(parse(d).has_value(), c.parses) << c.what;
  }
  // Without FINGERPRINT a damaged integrity-covered byte is caught by MESSAGE-INTEGRITY.
  auto d = std::vector<std::uint8_t>(kRequest.begin(), kRequest.end() - 8);
  d[3] = static_cast<std::uint8_t>(d[3] - 8);
  d[60] ^= 1;  // inside ICE-CONTROLLED
  auto m = parse(d);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_fingerprint);
  EXPECT_FALSE(verify_integrity(d, *m, kPassword));
  // Truncation anywhere is refused.
  for (std::size_t n = 0; n < kRequest.size(); n += 3)
    EXPECT_FALSE(parse(std::span(kRequest).first(n)).has_value()) << n;
}

TEST(Stun, IceRequestRoundTrips) {
  Message m;
  m.transaction_id = random_transaction_id();
  m.username = "abcd:efgh";
  m.priority = 1845501695;
  m.use_candidate = true;
  m.ice_controlling = 0x0102030405060708;
  auto bytes = encode(m, "secret-password", true);
  auto back = parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transaction_id, m.transaction_id);
  EXPECT_EQ(back->username, m.username);
  EXPECT_EQ(back->priority, m.priority);
  EXPECT_TRUE(back->use_candidate);
  EXPECT_EQ(back->ice_controlling, m.ice_controlling);
  EXPECT_TRUE(verify_integrity(bytes, *back, "secret-password"));
  EXPECT_FALSE(verify_integrity(bytes, *back, "other-password"));
}

TEST(Stun, Crc32MatchesTheCheckValue) {
  const std::string_view text = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
}

}  // namespace
}  // namespace quorvelin::rtc::stun
