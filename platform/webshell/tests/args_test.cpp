/*
 * Checks the typed argument readers and page-file decompression. Each reader must accept only its
 * own JSON type and report failures naming both the command and the key. decompress must return
 * the exact text of a whole Brotli stream, an empty text for the compressed empty input, and
 * nothing for a stream cut short or followed by extra bytes.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "quorvelin/webshell/webshell.h"

namespace quorvelin::webshell {
namespace {

using nlohmann::json;

TEST(Args, TypesAreCheckedAndErrorsNameCommandAndKey) {
  const json args = json::parse(R"({"t":"x","b":true,"n":3,"neg":-1,"f":1.5,"big":18446744073709551615,
                                    "nul":null,"s":"","arr":[1]})");
  EXPECT_EQ(text_arg(args, "c", "t"), "x");
  EXPECT_EQ(text_arg(args, "c", "s"), "");
  EXPECT_EQ(bool_arg(args, "c", "b"), true);
  EXPECT_EQ(unsigned_arg(args, "c", "n"), 3u);
  // 18446744073709551615 is the largest unsigned 64-bit value; it must come back whole as size_t's
  // maximum, not be refused.
  EXPECT_EQ(unsigned_arg(args, "c", "big"), std::numeric_limits<size_t>::max());
  EXPECT_EQ(optional_text_arg(args, "c", "nul").value(), std::nullopt);
  EXPECT_EQ(optional_text_arg(args, "c", "t").value(), "x");

  struct Bad {
    std::function<bool()> rejected;
    const char* what;
  };
  // Each lambda is true when the reader refuses; optional text takes an explicit null but not a
  // missing key.
  const Bad bad[] = {
      {[&] { return !text_arg(args, "c", "missing"); }, "missing text"},
      {[&] { return !text_arg(args, "c", "b"); }, "bool as text"},
      {[&] { return !text_arg(args, "c", "nul"); }, "null as text"},
      {[&] { return !bool_arg(args, "c", "n"); }, "number as bool"},
      {[&] { return !bool_arg(args, "c", "t"); }, "text as bool"},
      {[&] { return !unsigned_arg(args, "c", "neg"); }, "negative number"},
      {[&] { return !unsigned_arg(args, "c", "f"); }, "fraction"},
      {[&] { return !unsigned_arg(args, "c", "t"); }, "text as number"},
      {[&] { return !unsigned_arg(args, "c", "b"); }, "bool as number"},
      {[&] { return !optional_text_arg(args, "c", "missing"); }, "missing optional text (null must be sent)"},
      {[&] { return !optional_text_arg(args, "c", "arr"); }, "array as optional text"},
      {[&] { return !text_arg(json::array(), "c", "t"); }, "arguments not an object"},
  };
  for (const Bad& b : bad) EXPECT_TRUE(b.rejected()) << b.what;

  // The error text must carry the command name and the key in double quotes.
  const auto e = unsigned_arg(args, "start_share", "t");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text.find("start_share"), std::string::npos) << e.error().text;
  EXPECT_NE(e.error().text.find("\"t\""), std::string::npos) << e.error().text;
}

std::vector<uint8_t> compress(const std::string& text) {
  // The encoder's worst-case size plus slack; size goes in as the buffer's room and comes back as
  // the bytes written.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(PageFiles, DecompressRoundTripsAndRefusesDamagedData) {
  std::string text;
  // Values 0 to 999 repeat over 5000 lines of about 13 bytes each, near 65 KB of text, so decoding
  // has to run more than once.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " <p>\n";  // > one chunk
  const std::vector<uint8_t> packed = compress(text);
  EXPECT_EQ(decompress(PageFile{"/a", "text/plain", packed}), text);

  // Dropping the last 3 bytes leaves the stream unfinished, and a byte after a finished stream is
  // also refused; both give nullopt rather than partial text.
  std::vector<uint8_t> cut(packed.begin(), packed.end() - 3);
  EXPECT_EQ(decompress(PageFile{"/a", "text/plain", cut}), std::nullopt);
  std::vector<uint8_t> trailing = packed;
  trailing.push_back(0x55);
  EXPECT_EQ(decompress(PageFile{"/a", "text/plain", trailing}), std::nullopt);
  const std::vector<uint8_t> empty_packed = compress("");
  EXPECT_EQ(decompress(PageFile{"/e", "text/plain", empty_packed}), "");
}

}  // namespace
}  // namespace quorvelin::webshell
