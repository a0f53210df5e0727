// UTF-8 repair against the Unicode standard's own examples, and JSON strings read back by an
// independent JSON reader.
#include "quorvelin/base/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvelin/base/unicode.h"

namespace quorvelin::base {
namespace {

constexpr std::string_view R = "\xef\xbf\xbd";  // U+FFFD

std::string reps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

TEST(LossyUtf8InJson, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Valid text, every length of sequence, comes back unchanged.
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      // The standard's worked example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + reps(3) + "b" + reps(1) + "c" + reps(2) + "d"},
      // Surrogates, overlong forms and code points past U+10FFFF: one replacement per byte.
      {"\xed\xa0\x80", reps(3)},
      {"\xc0\xaf", reps(2)},
      {"\xe0\x80\xaf", reps(3)},
      {"\xf4\x90\x80\x80", reps(4)},
      {"\xf5\xff\xfe", reps(3)},
      // A sequence cut short, at the end and before an ASCII byte.
      {"ab\xe2\x82", "ab" + reps(1)},
      {"\xf0\x9f\x98x", reps(1) + "x"},
      {"\xc3", reps(1)},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = lossy_utf8(c.in);
    EXPECT_EQ(got, c.out);
    // Whatever came in, the reader accepts what goes out.
    std::string json;
    append_json_string(json, c.in);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.out);
  }
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string json;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"/\x7f\xc3\xa9\xe2\x80\xa8", "\"/\x7f\xc3\xa9\xe2\x80\xa8\""},  // slash, DEL and non-ASCII as they are
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, never replaces
    append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.json);
  }
  // Every byte value below 0x80, read back by an independent reader.
  std::string all;
  for (int b = 1; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  std::string json;
  append_json_string(json, all);
  EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), all);
}

}  // namespace
}  // namespace quorvelin::base
