#pragma once
// One message per frame: a 4-byte big-endian length, then the compact JSON text.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quorvelin/protocol/messages.h"

namespace quorvelin::protocol {

// Largest body a received frame may announce.
inline constexpr std::size_t kMaxFrame = 65536;

// Error codes of our own for conditions the system has no errno for.
enum class IoErrc { UnexpectedEof = 1, NotFound, TimedOut };
const std::error_category& io_category();
std::error_code make_error_code(IoErrc e);

// An I/O error: its code (the "kind") and the text the user sees.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from(std::error_code ec) { return {ec, ec.message()}; }
  static IoError unexpected_eof() { return {make_error_code(IoErrc::UnexpectedEof), "unexpected end of file"}; }
  static IoError broken_pipe() { return {std::make_error_code(std::errc::broken_pipe), "broken pipe"}; }
  static IoError not_found(std::string text) { return {make_error_code(IoErrc::NotFound), std::move(text)}; }
  // True for the kinds that mean the peer went away: reset, aborted, broken pipe, unexpected end.
  bool is_eof() const;
  bool operator==(const IoError&) const = default;
};

class FrameError {
 public:
  enum class Kind { Io, TooLarge, Json };

  static FrameError io(IoError e) { return FrameError(Kind::Io, std::move(e), 0, {}); }
  static FrameError too_large(std::size_t n) { return FrameError(Kind::TooLarge, {}, n, {}); }
  static FrameError json(JsonError e) { return FrameError(Kind::Json, {}, 0, std::move(e)); }

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  std::size_t size() const { return size_; }

  bool is_eof() const { return kind_ == Kind::Io && io_.is_eof(); }
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind k, IoError io, std::size_t n, JsonError j)
      : kind_(k), io_(std::move(io)), size_(n), json_(std::move(j)) {}
  Kind kind_;
  IoError io_;
  std::size_t size_;
  JsonError json_;
};

// The whole frame, prefix and body, in one buffer.
std::vector<std::uint8_t> encode(const Message& message);

// The body of one frame: one JSON value, JSON white space after it, nothing else.
std::expected<Message, FrameError> decode(std::span<const std::uint8_t> body);

// The announced body length, or TooLarge when it is over the limit.
std::expected<std::size_t, FrameError> frame_length(std::span<const std::uint8_t, 4> prefix);

// A blocking byte stream, for read_message / write_message.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills the whole span; end of stream before that is IoError::unexpected_eof().
  virtual std::expected<void, IoError> read_exact(std::span<std::uint8_t> out) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

std::expected<Message, FrameError> read_message(ByteReader& in);
std::expected<void, IoError> write_message(ByteWriter& out, const Message& message);

}  // namespace quorvelin::protocol

template <>
struct std::is_error_code_enum<quorvelin::protocol::IoErrc> : std::true_type {};
