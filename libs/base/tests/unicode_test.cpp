#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvelin/base/unicode.h"

namespace qb = quorvelin::base;

// The White_Space code points as Unicode's PropList.txt lists them.
TEST(WhiteSpace, ExactlyThePropListSet) {
  const std::set<char32_t> listed = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
                                     0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                     0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c = 0; c <= 0x10ffff; ++c)
    ASSERT_EQ(qb::is_white_space(c), listed.contains(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimAndRemoveOverUtf8) {
  struct Case {
    std::string_view in;
    std::string_view trimmed;
    std::string_view removed;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  room.local:+80 ", "room.local:+80", "room.local:+80"},
      {"\xc2\xa0"
       "12 34\xe3\x80\x80"
       "56\xe2\x80\xa9",
       "12 34\xe3\x80\x80"
       "56",
       "123456"},
      {"\xe1\x9a\x80x\xc2\x85", "x", "x"},
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // zero-width space is not White_Space
      {"caf\xc3\xa9 \xc3\xa9", "caf\xc3\xa9 \xc3\xa9", "caf\xc3\xa9\xc3\xa9"},
      {"\xff \xc2", "\xff \xc2", "\xff\xc2"},  // broken UTF-8 is kept
      {"\xe2\x80", "\xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::trim_white_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(qb::remove_white_space(c.in), c.removed) << c.in;
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD; the rest is kept.
TEST(LossyUtf8, ReplacesEveryIllFormedByte) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"host-\xc3\xa9", "host-\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},                                    // cut short at the end
      {"\xe2\x82"
       "a",
       "\xef\xbf\xbd"
       "a"},                         // cut short before a character
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},    // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(qb::lossy_utf8(c.in), c.out) << qb::lossy_utf8(c.in);
}

namespace {

// The independent reader: nlohmann's JSON writer drops or replaces ill-formed UTF-8 as told, so the
// two writings differ exactly when the text is ill formed (and no exception is spent on each input).
bool reader_accepts(const std::string& s) {
  using H = nlohmann::json::error_handler_t;
  const nlohmann::json j(s);
  return j.dump(-1, ' ', false, H::ignore) == j.dump(-1, ' ', false, H::replace);
}

}  // namespace

// Well-formedness at RFC 3629's edges, checked against an independent reader (nlohmann's JSON
// writer, see above) and against the repair, which leaves exactly valid text alone.
TEST(ValidUtf8, EdgesOfEachSequenceLength) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"\x7f", true},                  // U+007F
      {"\xc2\x80", true},              // U+0080
      {"\xdf\xbf", true},              // U+07FF
      {"\xe0\xa0\x80", true},          // U+0800
      {"\xed\x9f\xbf", true},          // U+D7FF
      {"\xee\x80\x80", true},          // U+E000
      {"\xef\xbf\xbf", true},          // U+FFFF
      {"\xf0\x90\x80\x80", true},      // U+10000
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xc0\x80", false},             // overlong U+0000
      {"\xc1\xbf", false},             // overlong U+007F
      {"\xe0\x9f\xbf", false},         // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},     // overlong U+FFFF
      {"\xed\xa0\x80", false},         // U+D800, a surrogate
      {"\xed\xbf\xbf", false},         // U+DFFF, a surrogate
      {"\xf4\x90\x80\x80", false},     // U+110000
      {"\xf5\x80\x80\x80", false},     // lead byte past F4
      {"\xff", false},
      {"\x80", false},                 // a continuation byte alone
      {"\xe2\x82", false},             // cut short
      {"\xe2\x82\xac\x80", false},     // one continuation too many
      {"a\xf0\x9f\x98\x80z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(qb::is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(qb::lossy_utf8(c.in) == c.in, c.valid);
    EXPECT_EQ(reader_accepts(c.in), c.valid);
  }
}

// Every two-byte input and every three-byte input led by E0, ED or F4 (the lead bytes with a narrowed
// second byte), against the independent reader.
TEST(ValidUtf8, AgreesWithAnIndependentReaderOverShortInputs) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(qb::is_valid_utf8(two), reader_accepts(two)) << a << ' ' << b;
    }
  for (int lead : {0xe0, 0xed, 0xf4})
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c) {
        const std::string three{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
        const std::string four = three + "\x80";
        ASSERT_EQ(qb::is_valid_utf8(three), reader_accepts(three)) << lead << ' ' << b << ' ' << c;
        ASSERT_EQ(qb::is_valid_utf8(four), reader_accepts(four)) << lead << ' ' << b << ' ' << c;
      }
}
