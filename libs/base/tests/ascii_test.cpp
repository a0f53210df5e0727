// ASCII case against the C library in the "C" locale (which a program has until it calls setlocale):
// there only the 26 letters change case.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "quorvelin/base/ascii.h"

namespace qb = quorvelin::base;

TEST(Ascii, EveryByteChangesCaseAsTheCLocaleDoes) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(static_cast<unsigned char>(qb::ascii_lower(c)), std::tolower(b)) << b;
    EXPECT_EQ(static_cast<unsigned char>(qb::ascii_upper(c)), std::toupper(b)) << b;
  }
}

TEST(Ascii, EqualIgnoringCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"VP8", "vp8", true},
      {"H264", "h264", true},
      {"Opus", "oPUS", true},
      {"", "", true},
      {"rtx", "rtx ", false},  // lengths differ
      {"rtx", "rt", false},
      // Pairs one bit (0x20) apart that are not letters: a compare that only masks that bit says equal.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"_", "\x7f", false},
      // Bytes above 0x7f are never letters: Latin-1's capital and small E acute, and the UTF-8 forms.
      {"\xc9", "\xe9", false},
      {"caf\xc3\x89", "caf\xc3\xa9", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::ascii_iequals(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(qb::ascii_iequals(c.b, c.a), c.equal) << c.b << " | " << c.a;
  }
}

TEST(Ascii, WholeTextsChangeCaseOnlyInAsciiLetters) {
  EXPECT_EQ(qb::to_ascii_lower("Content-Length: 12\r\n\xc3\x89"), "content-length: 12\r\n\xc3\x89");
  EXPECT_EQ(qb::to_ascii_upper("ab:cd:ef:09:\xc3\xa9"), "AB:CD:EF:09:\xc3\xa9");
  EXPECT_EQ(qb::to_ascii_lower(""), "");
}
