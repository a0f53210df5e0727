/*
 * Tests the RTCP writers and the compound parser by writing packets into byte buffers and checking
 * what parse_compound reports to a recording sink. Recorder turns each sink callback into one text
 * line, and keeps report blocks and nacked sequence numbers apart, so a single vector comparison
 * checks both the order and the content of the callbacks. append runs a writer against a 1500-byte
 * scratch buffer, checks that it succeeded with a length that is a multiple of four, and
 * concatenates the bytes; compound packets are built this way. The tests cover round trips, exact
 * feedback byte layouts, NACK item packing, CNAME and block limits, ignored feedback types, and
 * rejection of whole malformed compounds.
 */
#include "quorvelin/rtp/rtcp.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace quorvelin::rtp::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes down everything the parser reports, one line each.
class Recorder : public Sink {
 public:
  // One entry per callback, in call order; SSRCs and the NTP value are printed in hex, so 0x1111
  // reads "1111".
  std::vector<std::string> lines;
  std::vector<ReportBlock> blocks;
  std::vector<std::uint16_t> nacked;
  void sender_report(std::uint32_t ssrc, const SenderInfo& i) override {
    lines.push_back(fmt::format("sr {:x} {:x} {} {} {}", ssrc, i.ntp, i.rtp_timestamp, i.packet_count, i.octet_count));
  }
  void receiver_report(std::uint32_t ssrc) override { lines.push_back(fmt::format("rr {:x}", ssrc)); }
  void report_block(std::uint32_t reporter, const ReportBlock& b) override {
    lines.push_back(fmt::format("block {:x}", reporter));
    blocks.push_back(b);
  }
  void cname(std::uint32_t ssrc, std::string_view c) override {
    lines.push_back(fmt::format("cname {:x} {}", ssrc, c));
  }
  void bye(std::uint32_t ssrc) override { lines.push_back(fmt::format("bye {:x}", ssrc)); }
  void pli(std::uint32_t s, std::uint32_t m) override { lines.push_back(fmt::format("pli {:x} {:x}", s, m)); }
  void fir(std::uint32_t s, std::uint32_t m, std::uint8_t seq) override {
    lines.push_back(fmt::format("fir {:x} {:x} {}", s, m, seq));
  }
  void nack(std::uint32_t s, std::uint32_t m, std::uint16_t seq) override {
    // Consecutive nack callbacks for the same sender and media pair share one line, so a NACK with
    // many lost numbers shows as one "nack" line while each number still goes to `nacked`.
    if (lines.empty() || lines.back() != fmt::format("nack {:x} {:x}", s, m))
      lines.push_back(fmt::format("nack {:x} {:x}", s, m));
    nacked.push_back(seq);
  }
  void other(std::uint8_t type, std::uint8_t format) override {
    lines.push_back(fmt::format("other {} {}", type, format));
  }
};

template <typename F>
void append(Bytes& out, F&& write) {
  Bytes buf(1500);
  auto len = write(std::span<std::uint8_t>(buf));
  ASSERT_TRUE(len) << len.error().debug();
  // Every RTCP packet must end on a 32-bit boundary, because its header length counts words.
  EXPECT_EQ(*len % 4, 0u);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
}

TEST(Rtcp, CompoundPacketsRoundTrip) {
  const ReportBlock b1{0xAAAA0001, 25, -3, 0x0001FFFF, 77, 0x12345678, 655};
  // b2 pushes its second and third values to 255 and 0x7FFFFF, and b1 carries a negative one, so
  // the round trip checks the ends of those fields.
  const ReportBlock b2{0xAAAA0002, 255, 0x7FFFFF, 1, 0, 0, 0};
  const ReportBlock blocks[] = {b1, b2};
  const std::uint32_t byes[] = {0x1111, 0x2222};
  const std::uint16_t lost[] = {100, 102, 116, 117, 300};
  Bytes c;
  // A sender report with two blocks gives an "sr" line and then two "block 1111" lines.
  append(c, [&](auto o) { return write_sender_report(0x1111, {0x0102030405060708ULL, 90000, 12, 34567}, blocks, o); });
  append(c, [&](auto o) { return write_sdes_cname(0x1111, "quorvelin-cname", o); });
  // The span covers only the first element, so this receiver report carries b1 alone.
  append(c, [&](auto o) { return write_receiver_report(0x2222, std::span<const ReportBlock>(blocks, 1), o); });
  append(c, [&](auto o) { return write_pli(0x2222, 0x1111, o); });
  append(c, [&](auto o) { return write_fir(0x2222, 0x1111, 9, o); });
  append(c, [&](auto o) { return write_nack(0x2222, 0x1111, lost, o); });
  append(c, [&](auto o) { return write_bye(byes, o); });
  Recorder r;
  ASSERT_TRUE(parse_compound(c, r));
  // The lines follow write order: the five lost numbers of the NACK give one line, and the two BYE
  // SSRCs give one line each.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"sr 1111 102030405060708 90000 12 34567", "block 1111", "block 1111",
                                               "cname 1111 quorvelin-cname", "rr 2222", "block 2222", "pli 2222 1111",
                                               "fir 2222 1111 9", "nack 2222 1111", "bye 1111", "bye 2222"}));
  EXPECT_EQ(r.blocks, (std::vector<ReportBlock>{b1, b2, b1}));
  EXPECT_EQ(r.nacked, (std::vector<std::uint16_t>(std::begin(lost), std::end(lost))));
}

// Feedback layouts of RFC 4585 section 6.2.1 / 6.3.1 and RFC 5104 section 4.3.1, written out by hand.
TEST(Rtcp, FeedbackWireLayout) {
  Bytes pli, fir, nack;
  append(pli, [](auto o) { return write_pli(0x01020304, 0x0A0B0C0D, o); });
  // 0x81 is version 2 with format 1, and 206 is payload-specific feedback; the length field 2 is
  // 12 bytes / 4 - 1.
  EXPECT_EQ(pli, (Bytes{0x81, 206, 0, 2, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
  append(fir, [](auto o) { return write_fir(0x01020304, 0x0A0B0C0D, 5, o); });
  // The common media SSRC field stays zero; the entry holds the target SSRC, sequence 5 and three
  // zero bytes, which makes 20 bytes and length 4.
  EXPECT_EQ(fir, (Bytes{0x84, 206, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 5, 0, 0, 0}));
  // A mask bit is seq - PID - 1: 102 gives bit 1 and 116 gives bit 15, so 0x0002 | 0x8000 =
  // 0x8002.
  const std::uint16_t lost[] = {100, 102, 116};
  append(nack, [&](auto o) { return write_nack(0x01020304, 0x0A0B0C0D, lost, o); });
  // PID 100; BLP bit 1 for 102 and bit 15 for 116.
  EXPECT_EQ(nack, (Bytes{0x81, 205, 0, 3, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 100, 0x80, 0x02}));
}

TEST(Rtcp, NackPackingTable) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> lost;
    // The expected count of 4-byte NACK entries (PID plus mask).
    std::size_t items;
  };
  // 1 through 17 fits one entry (PID 1 with mask bits for 2 to 17); adding 18 forces a second
  // entry.
  std::vector<std::uint16_t> seventeen, eighteen;
  for (std::uint16_t i = 1; i <= 17; ++i) seventeen.push_back(i);
  eighteen = seventeen;
  eighteen.push_back(18);
  // The wrap case counts modulo 2^16 (65534 as PID, then 65535, 0 and 1 as bits 0 to 2); far apart
  // needs 5, 100 with 101 in its mask, and 40000.
  const Case cases[] = {
      {"one", {7}, 1},
      {"pid and 16 following", seventeen, 1},
      {"one past the mask", eighteen, 2},
      {"across the wrap", {65534, 65535, 0, 1}, 1},
      {"far apart", {5, 100, 101, 40000}, 3},
      {"duplicate", {9, 9, 10}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(1500);
    auto len = write_nack(1, 2, c.lost, out);
    ASSERT_TRUE(len);
    // 12 bytes of header, sender and media SSRC, then 4 per entry; the far apart case gives 12 +
    // 12 = 24.
    EXPECT_EQ(*len, 12 + 4 * c.items);
    Recorder r;
    ASSERT_TRUE(parse_compound(std::span(out.data(), *len), r));
    // The comparison uses sets, so neither order nor the duplicate 9 has to survive the round
    // trip.
    EXPECT_EQ(std::set<std::uint16_t>(r.nacked.begin(), r.nacked.end()),
              std::set<std::uint16_t>(c.lost.begin(), c.lost.end()));
  }
  Bytes out(100);
  EXPECT_EQ(write_nack(1, 2, {}, out).error(), Error::Kind::Malformed);
  const std::uint16_t two[] = {1, 100};
  // Two entries need 12 + 8 = 20 bytes, one more than the 19 offered.
  EXPECT_EQ(write_nack(1, 2, two, std::span(out.data(), 19)).error(), Error::Kind::BufferTooSmall);
}

TEST(Rtcp, CnameLengthsAndLimits) {
  // Lengths 0 to 5 vary the padding up to the next 4-byte boundary; 255 is the largest length that
  // fits the item's one-byte length field.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 255}) {
    const std::string cname(n, 'x');
    Bytes c;
    append(c, [&](auto o) { return write_sdes_cname(0x42, cname, o); });
    Recorder r;
    ASSERT_TRUE(parse_compound(c, r)) << n;
    EXPECT_EQ(r.lines, std::vector<std::string>{"cname 42 " + cname});
  }
  Bytes out(1500);
  EXPECT_EQ(write_sdes_cname(1, std::string(256, 'x'), out).error(), Error::Kind::Malformed);
  // 32 blocks is one more than a five-bit report count can hold.
  EXPECT_EQ(write_sender_report(1, {}, std::vector<ReportBlock>(32), out).error(), Error::Kind::Malformed);
  // An empty receiver report needs 8 bytes (header and SSRC); the PLI below needs 12.
  EXPECT_EQ(write_receiver_report(1, {}, std::span(out.data(), 7)).error(), Error::Kind::BufferTooSmall);
  EXPECT_EQ(write_pli(1, 2, std::span(out.data(), 11)).error(), Error::Kind::BufferTooSmall);
}

TEST(Rtcp, IgnoredFeedbackAndPaddingAreAccepted) {
  // REMB (PSFB 15) and transport-cc (RTPFB 15) are reported only by type; the last packet is padded.
  const Bytes c = {0x8F, 206, 0,    4,   0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 2,
                   3,    4,   0xAF, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0,   2,   0,   0,   0, 4};
  // 0x8F is format 15 with length 4 (20 bytes); 0xAF adds the padding bit with length 3 (16
  // bytes), and its last byte 4 is the padding count.
  Recorder r;
  ASSERT_TRUE(parse_compound(c, r));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"other 206 15", "other 205 15"}));
}

TEST(Rtcp, MalformedCompoundsAreRejectedWhole) {
  Bytes valid;
  append(valid, [](auto o) { return write_receiver_report(1, {}, o); });
  // Appends a tail after a valid 8-byte receiver report, so failures are also checked after a
  // packet that parsed fine.
  auto after_valid = [&](Bytes tail) {
    Bytes b = valid;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each case breaks one rule: for example "length past the end" declares two words after the
  // header but supplies one, and "rr block missing" has a count of 1 with no block.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"short header", {0x80, 201, 0}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"rtp packet type", {0x80, 96, 0, 1, 0, 0, 0, 1}},
      {"length past the end", {0x80, 201, 0, 2, 0, 0, 0, 1}},
      {"trailing bytes", after_valid({0x80})},
      {"padding not on the last", {0xA0, 201, 0, 1, 0, 0, 0, 1, 0x80, 201, 0, 1, 0, 0, 0, 1}},
      {"padding count zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding past the header", {0xA0, 201, 0, 1, 0, 0, 0, 5}},
      {"sr too short", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"rr block missing", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"sdes chunk missing", {0x81, 202, 0, 0}},
      {"sdes item past the end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"sdes without end byte", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}},
      {"bye count past the end", {0x82, 203, 0, 1, 0, 0, 0, 1}},
      {"bye reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"feedback without media ssrc", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"nack without items", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"fir entry cut", {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"valid then broken", after_valid({0x81, 206, 0, 5, 0, 0, 0, 1})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Recorder r;
    // Even in "valid then broken", the leading receiver report must not reach the sink, so the
    // parser checks the whole compound before it makes any callback.
    EXPECT_FALSE(parse_compound(bytes, r));
    EXPECT_TRUE(r.lines.empty());  // nothing half-reported
  }
}

}  // namespace
}  // namespace quorvelin::rtp::rtcp
