#include "quorvelin/protocol/framing.h"

#include <fmt/format.h>

#include <cstring>

#include "quorvelin/base/debug.h"
#include "quorvelin/base/invariant.h"

namespace quorvelin::protocol {

namespace {
class IoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvelin.io"; }
  std::string message(int c) const override {
    switch (static_cast<IoErrc>(c)) {
      case IoErrc::UnexpectedEof: return "unexpected end of file";
      case IoErrc::NotFound: return "entity not found";
      case IoErrc::TimedOut: return "timed out";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& io_category() {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

bool IoError::is_eof() const {
  // Comparing with std::errc goes through the category's equivalence, so system errors from any
  // source (errno, Asio) land on the same kinds.
  return code == make_error_code(IoErrc::UnexpectedEof) || code == std::errc::connection_reset ||
         code == std::errc::connection_aborted || code == std::errc::broken_pipe;
}

std::string FrameError::to_string() const {
  switch (kind_) {
    case Kind::Io: return io_.text;
    case Kind::TooLarge: return fmt::format("frame of {} bytes is over the {}-byte limit", size_, kMaxFrame);
    case Kind::Json: return "invalid message: " + json_.text;
  }
  return {};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + base::debug_quote(io_.text) + ")";
    case Kind::TooLarge: return fmt::format("TooLarge({})", size_);
    case Kind::Json: return "Json(" + base::debug_quote(json_.text) + ")";
  }
  return {};
}

std::vector<std::uint8_t> encode(const Message& message) {
  const std::string json = to_json(message);
  base::invariant(json.size() <= 0xffffffffu, "frame fits u32");
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> frame(json.size() + 4);
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame.data() + 4, json.data(), json.size());
  return frame;
}

std::expected<Message, FrameError> decode(std::span<const std::uint8_t> body) {
  auto m = from_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!m) return std::unexpected(FrameError::json(std::move(m.error())));
  return std::move(*m);
}

std::expected<std::size_t, FrameError> frame_length(std::span<const std::uint8_t, 4> p) {
  const std::size_t n = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
  if (n > kMaxFrame) return std::unexpected(FrameError::too_large(n));
  return n;
}

std::expected<Message, FrameError> read_message(ByteReader& in) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = in.read_exact(prefix); !r) return std::unexpected(FrameError::io(std::move(r.error())));
  auto n = frame_length(prefix);
  if (!n) return std::unexpected(n.error());  // the body stays unread
  std::vector<std::uint8_t> body(*n);
  if (auto r = in.read_exact(body); !r) return std::unexpected(FrameError::io(std::move(r.error())));
  return decode(body);
}

std::expected<void, IoError> write_message(ByteWriter& out, const Message& message) {
  const auto frame = encode(message);
  if (auto r = out.write_all(frame); !r) return r;
  return out.flush();
}

}  // namespace quorvelin::protocol
