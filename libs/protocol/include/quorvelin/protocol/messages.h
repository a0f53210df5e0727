#pragma once
// The control messages exchanged with a room: one JSON object per message, tagged by "type".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvelin/media_types/codec.h"

namespace quorvelin::protocol {

using media_types::codec::VideoCodec;

// An owned byte string, carried as lower-case hexadecimal digits.
struct Hex {
  std::vector<std::uint8_t> bytes;

  // "odd-length hex" / "invalid hex" on bad input; only 0-9 and a-f are digits.
  static std::expected<Hex, std::string> parse(std::string_view digits);
  std::string to_string() const;  // the digit string
  std::string debug() const;      // Hex(<digits>)
  bool operator==(const Hex&) const = default;
};

enum class ClientKind { Desktop, Mobile, Browser };
enum class ShareState { Sharing, Paused, NotSharing };
enum class OnOff { On, Off };
enum class PakeFailure { WrongCode, LockedOut };
enum class ErrorCode { IncompatibleVersion, NoCommonCodec, UnexpectedMessage, Timeout, ResumeFailed, Other };

// Wire strings ("desktop", "not_sharing", ...) and variant names ("Desktop", "NotSharing", ...).
std::string_view to_string(ClientKind v);
std::string_view to_string(ShareState v);
std::string_view to_string(OnOff v);
std::string_view to_string(PakeFailure v);
std::string_view to_string(ErrorCode v);
std::string_view debug(ClientKind v);
std::string_view debug(ShareState v);
std::string_view debug(OnOff v);
std::string_view debug(PakeFailure v);
std::string_view debug(ErrorCode v);

struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  bool operator==(const Version&) const = default;
};

struct Resume {
  Hex session;
  Hex mac;
  bool operator==(const Resume&) const = default;
};

struct PakeReply {
  Hex packet;
  Hex mac;
  bool operator==(const PakeReply&) const = default;
};

struct Message {
  struct Hello {
    Version version;
    std::string client_os;
    std::string client_name;
    ClientKind client_kind = ClientKind::Desktop;
    std::vector<VideoCodec> video_codecs{VideoCodec::Vp8};
    bool resumes = false;
    std::optional<Resume> resume;
    bool operator==(const Hello&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct Pake {
    std::vector<Hex> candidates;
    std::vector<PakeReply> replies;
    bool operator==(const Pake&) const = default;
  };
  struct PakeOk {
    Hex mac;
    Hex token;
    std::vector<VideoCodec> video_codecs{VideoCodec::Vp8};
    std::uint32_t video_tracks = 1;
    bool audio = false;
    std::optional<std::uint32_t> resume_secs;
    bool operator==(const PakeOk&) const = default;
  };
  struct ResumeOk {
    Hex mac;
    bool operator==(const ResumeOk&) const = default;
  };
  struct PakeFail {
    PakeFailure reason = PakeFailure::WrongCode;
    std::optional<std::uint64_t> retry_after_secs;
    bool operator==(const PakeFail&) const = default;
  };
  struct Offer {
    std::string sdp;
    std::optional<Hex> mac;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    std::string sdp;
    std::optional<Hex> mac;
    bool operator==(const Answer&) const = default;
  };
  struct View {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const View&) const = default;
  };
  struct State {
    ShareState state = ShareState::NotSharing;
    bool operator==(const State&) const = default;
  };
  struct Audio {
    OnOff audio = OnOff::Off;
    bool operator==(const Audio&) const = default;
  };
  struct VideoRegion {
    bool active = false;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const VideoRegion&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };
  struct Error {
    ErrorCode code = ErrorCode::Other;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // Every received message whose tag is not one of the others.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  using Variant = std::variant<Hello, Busy, Pake, PakeOk, ResumeOk, PakeFail, Offer, Answer, View, State, Audio,
                               VideoRegion, Heartbeat, Bye, Error, Unknown>;

  Variant value;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Message(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a message is any of its variants

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  std::string_view tag() const;
  // The diagnostic form, e.g. View { width: 1, height: 2 }.
  std::string debug() const;
  bool operator==(const Message&) const = default;
};

// Why a JSON text is not a message; the text is what the user eventually reads.
struct JsonError {
  std::string text;
  bool operator==(const JsonError&) const = default;
};

// The compact JSON form: "type" first, fields in declared order, the documented omissions.
std::string to_json(const Message& message);

// Reads exactly one JSON object (JSON white space may follow) as a message. At most 127 levels of
// nesting; duplicate keys the message defines are refused; unknown keys are skipped.
std::expected<Message, JsonError> from_json(std::string_view text);

// Diagnostic forms of the records (used inside Message::debug).
std::string debug(const Version& v);
std::string debug(const Resume& v);
std::string debug(const PakeReply& v);

}  // namespace quorvelin::protocol
