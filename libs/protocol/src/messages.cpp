#include "quorvelin/protocol/messages.h"

#include <fmt/format.h>

#include "quorvelin/base/debug.h"

namespace quorvelin::protocol {

std::expected<Hex, std::string> Hex::parse(std::string_view digits) {
  // Length first: an odd string is refused whatever its characters are.
  if (digits.size() % 2 != 0) return std::unexpected(std::string("odd-length hex"));
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Hex out;
  out.bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = value(digits[i]);
    const int lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid hex"));
    out.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Hex::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Hex::debug() const { return "Hex(" + to_string() + ")"; }

std::string_view to_string(ClientKind v) {
  switch (v) {
    case ClientKind::Desktop: return "desktop";
    case ClientKind::Mobile: return "mobile";
    case ClientKind::Browser: return "browser";
  }
  return {};
}
std::string_view debug(ClientKind v) {
  switch (v) {
    case ClientKind::Desktop: return "Desktop";
    case ClientKind::Mobile: return "Mobile";
    case ClientKind::Browser: return "Browser";
  }
  return {};
}
std::string_view to_string(ShareState v) {
  switch (v) {
    case ShareState::Sharing: return "sharing";
    case ShareState::Paused: return "paused";
    case ShareState::NotSharing: return "not_sharing";
  }
  return {};
}
std::string_view debug(ShareState v) {
  switch (v) {
    case ShareState::Sharing: return "Sharing";
    case ShareState::Paused: return "Paused";
    case ShareState::NotSharing: return "NotSharing";
  }
  return {};
}
std::string_view to_string(OnOff v) { return v == OnOff::On ? "on" : "off"; }
std::string_view debug(OnOff v) { return v == OnOff::On ? "On" : "Off"; }
std::string_view to_string(PakeFailure v) { return v == PakeFailure::WrongCode ? "wrong_code" : "locked_out"; }
std::string_view debug(PakeFailure v) { return v == PakeFailure::WrongCode ? "WrongCode" : "LockedOut"; }
std::string_view to_string(ErrorCode v) {
  switch (v) {
    case ErrorCode::IncompatibleVersion: return "incompatible_version";
    case ErrorCode::NoCommonCodec: return "no_common_codec";
    case ErrorCode::UnexpectedMessage: return "unexpected_message";
    case ErrorCode::Timeout: return "timeout";
    case ErrorCode::ResumeFailed: return "resume_failed";
    case ErrorCode::Other: return "other";
  }
  return {};
}
std::string_view debug(ErrorCode v) {
  switch (v) {
    case ErrorCode::IncompatibleVersion: return "IncompatibleVersion";
    case ErrorCode::NoCommonCodec: return "NoCommonCodec";
    case ErrorCode::UnexpectedMessage: return "UnexpectedMessage";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::ResumeFailed: return "ResumeFailed";
    case ErrorCode::Other: return "Other";
  }
  return {};
}

std::string debug(const Version& v) { return fmt::format("Version {{ major: {}, minor: {} }}", v.major, v.minor); }
std::string debug(const Resume& v) {
  return fmt::format("Resume {{ session: {}, mac: {} }}", v.session.debug(), v.mac.debug());
}
std::string debug(const PakeReply& v) {
  return fmt::format("PakeReply {{ packet: {}, mac: {} }}", v.packet.debug(), v.mac.debug());
}

namespace {

// Builds "Name { a: x, b: y }" field by field.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  Fields& add(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

std::string b(bool v) { return v ? "true" : "false"; }
std::string n(std::uint64_t v) { return fmt::format("{}", v); }
template <typename T, typename F>
std::string opt(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : "None";
}
template <typename T, typename F>
std::string list(const std::vector<T>& v, F f) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += f(v[i]);
  }
  return out + "]";
}
std::string codecs(const std::vector<VideoCodec>& v) {
  return list(v, [](VideoCodec c) { return std::string(c.debug()); });
}
std::string hexd(const Hex& h) { return h.debug(); }

struct Debug {
  std::string operator()(const Message::Hello& m) {
    return Fields("Hello")
        .add("version", debug(m.version))
        .add("client_os", base::debug_quote(m.client_os))
        .add("client_name", base::debug_quote(m.client_name))
        .add("client_kind", debug(m.client_kind))
        .add("video_codecs", codecs(m.video_codecs))
        .add("resumes", b(m.resumes))
        .add("resume", opt(m.resume, [](const Resume& r) { return debug(r); }))
        .done();
  }
  std::string operator()(const Message::Busy&) { return "Busy"; }
  std::string operator()(const Message::Pake& m) {
    return Fields("Pake")
        .add("candidates", list(m.candidates, hexd))
        .add("replies", list(m.replies, [](const PakeReply& r) { return debug(r); }))
        .done();
  }
  std::string operator()(const Message::PakeOk& m) {
    return Fields("PakeOk")
        .add("mac", m.mac.debug())
        .add("token", m.token.debug())
        .add("video_codecs", codecs(m.video_codecs))
        .add("video_tracks", n(m.video_tracks))
        .add("audio", b(m.audio))
        .add("resume_secs", opt(m.resume_secs, [](std::uint32_t s) { return n(s); }))
        .done();
  }
  std::string operator()(const Message::ResumeOk& m) { return Fields("ResumeOk").add("mac", m.mac.debug()).done(); }
  std::string operator()(const Message::PakeFail& m) {
    return Fields("PakeFail")
        .add("reason", debug(m.reason))
        .add("retry_after_secs", opt(m.retry_after_secs, [](std::uint64_t s) { return n(s); }))
        .done();
  }
  std::string operator()(const Message::Offer& m) {
    return Fields("Offer").add("sdp", base::debug_quote(m.sdp)).add("mac", opt(m.mac, hexd)).done();
  }
  std::string operator()(const Message::Answer& m) {
    return Fields("Answer").add("sdp", base::debug_quote(m.sdp)).add("mac", opt(m.mac, hexd)).done();
  }
  std::string operator()(const Message::View& m) {
    return Fields("View").add("width", n(m.width)).add("height", n(m.height)).done();
  }
  std::string operator()(const Message::State& m) { return Fields("State").add("state", debug(m.state)).done(); }
  std::string operator()(const Message::Audio& m) { return Fields("Audio").add("audio", debug(m.audio)).done(); }
  std::string operator()(const Message::VideoRegion& m) {
    return Fields("VideoRegion")
        .add("active", b(m.active))
        .add("x", n(m.x))
        .add("y", n(m.y))
        .add("width", n(m.width))
        .add("height", n(m.height))
        .done();
  }
  std::string operator()(const Message::Heartbeat&) { return "Heartbeat"; }
  std::string operator()(const Message::Bye&) { return "Bye"; }
  std::string operator()(const Message::Error& m) {
    return Fields("Error").add("code", debug(m.code)).add("message", base::debug_quote(m.message)).done();
  }
  std::string operator()(const Message::Unknown&) { return "Unknown"; }
};

constexpr std::string_view kTags[] = {"hello",     "busy",   "pake",  "pake_ok", "resume_ok", "pake_fail",
                                      "offer",     "answer", "view",  "state",   "audio",     "video_region",
                                      "heartbeat", "bye",    "error", "unknown"};
static_assert(std::size(kTags) == std::variant_size_v<Message::Variant>);

}  // namespace

std::string_view Message::tag() const { return kTags[value.index()]; }

std::string Message::debug() const { return std::visit(Debug{}, value); }

}  // namespace quorvelin::protocol
