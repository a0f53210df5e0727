// Command arguments and page files: the parts of the shell that need no window.
#include <brotli/decode.h>
#include <fmt/format.h>

#include <limits>

#include "quorvelin/webshell/webshell.h"

namespace quorvelin::webshell {

namespace {

Error missing(std::string_view command, std::string_view key) {
  return Error{fmt::format("command {}: missing argument \"{}\"", command, key)};
}

Error wrong_type(std::string_view command, std::string_view key, std::string_view wanted) {
  return Error{fmt::format("command {}: argument \"{}\" must be {}", command, key, wanted)};
}

const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

Error not_handled_error(std::string_view name) { return Error{fmt::format("unknown command: {}", name)}; }

std::expected<std::string, Error> text_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (!v->is_string()) return std::unexpected(wrong_type(command, key, "a text"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, Error> optional_text_arg(const nlohmann::json& args, std::string_view command,
                                                                   std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(command, key, "a text or null"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, Error> bool_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(command, key, "true or false"));
  return v->get<bool>();
}

std::expected<size_t, Error> unsigned_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n <= std::numeric_limits<size_t>::max()) return static_cast<size_t>(n);
  } else if (v->is_number_integer()) {
    if (v->get<int64_t>() >= 0) return static_cast<size_t>(v->get<int64_t>());
  }
  return std::unexpected(wrong_type(command, key, "a whole number from 0 up"));
}

std::optional<std::string> decompress(const PageFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t in_left = file.brotli.size();
  const uint8_t* in = file.brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    size_t out_left = sizeof chunk;
    uint8_t* next = chunk;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

}  // namespace quorvelin::webshell
