#include <gtest/gtest.h>

#include <set>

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
