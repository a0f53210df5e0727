// Writes messages by hand: the key order and the omissions are part of the contract with the room,
// and a general JSON library would sort keys or spend allocations on a tree.
#include <fmt/format.h>

#include "quorvelin/base/json_string.h"
#include "quorvelin/protocol/messages.h"

namespace quorvelin::protocol {

namespace {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void open(std::string_view tag) {
    out_ += "{\"type\":";
    string(tag);
  }
  void close() { out_.push_back('}'); }

  void key(std::string_view k) {
    out_.push_back(',');
    string(k);
    out_.push_back(':');
  }

  // Bytes that are not UTF-8 (possible in a C++ string, never in a valid message) become U+FFFD so
  // the room always receives well-formed JSON.
  void string(std::string_view s) { base::append_json_string(out_, s); }

  void number(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void hex(const Hex& h) {
    out_.push_back('"');
    out_ += h.to_string();
    out_.push_back('"');
  }
  void codecs(const std::vector<VideoCodec>& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      string(list[i].to_string());
    }
    out_.push_back(']');
  }
  void hex_pair(std::string_view a, const Hex& x, std::string_view b, const Hex& y) {
    out_.push_back('{');
    string(a);
    out_.push_back(':');
    hex(x);
    out_.push_back(',');
    string(b);
    out_.push_back(':');
    hex(y);
    out_.push_back('}');
  }
  void raw(char c) { out_.push_back(c); }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

struct Write {
  Writer& w;

  void operator()(const Message::Hello& m) {
    w.key("version");
    w.raw('{');
    w.string("major");
    w.raw(':');
    w.number(m.version.major);
    w.raw(',');
    w.string("minor");
    w.raw(':');
    w.number(m.version.minor);
    w.raw('}');
    w.key("client_os");
    w.string(m.client_os);
    w.key("client_name");
    w.string(m.client_name);
    w.key("client_kind");
    w.string(to_string(m.client_kind));
    w.key("video_codecs");
    w.codecs(m.video_codecs);
    if (m.resumes) {
      w.key("resumes");
      w.boolean(true);
    }
    if (m.resume) {
      w.key("resume");
      w.hex_pair("session", m.resume->session, "mac", m.resume->mac);
    }
  }
  void operator()(const Message::Busy&) {}
  void operator()(const Message::Pake& m) {
    if (!m.candidates.empty()) {
      w.key("candidates");
      w.raw('[');
      for (std::size_t i = 0; i < m.candidates.size(); ++i) {
        if (i) w.raw(',');
        w.hex(m.candidates[i]);
      }
      w.raw(']');
    }
    if (!m.replies.empty()) {
      w.key("replies");
      w.raw('[');
      for (std::size_t i = 0; i < m.replies.size(); ++i) {
        if (i) w.raw(',');
        w.hex_pair("packet", m.replies[i].packet, "mac", m.replies[i].mac);
      }
      w.raw(']');
    }
  }
  void operator()(const Message::PakeOk& m) {
    w.key("mac");
    w.hex(m.mac);
    w.key("token");
    w.hex(m.token);
    w.key("video_codecs");
    w.codecs(m.video_codecs);
    w.key("video_tracks");
    w.number(m.video_tracks);
    w.key("audio");
    w.boolean(m.audio);
    if (m.resume_secs) {
      w.key("resume_secs");
      w.number(*m.resume_secs);
    }
  }
  void operator()(const Message::ResumeOk& m) {
    w.key("mac");
    w.hex(m.mac);
  }
  void operator()(const Message::PakeFail& m) {
    w.key("reason");
    w.string(to_string(m.reason));
    if (m.retry_after_secs) {
      w.key("retry_after_secs");
      w.number(*m.retry_after_secs);
    }
  }
  template <typename SdpMessage>
  void sdp(const SdpMessage& m) {
    w.key("sdp");
    w.string(m.sdp);
    if (m.mac) {
      w.key("mac");
      w.hex(*m.mac);
    }
  }
  void operator()(const Message::Offer& m) { sdp(m); }
  void operator()(const Message::Answer& m) { sdp(m); }
  void operator()(const Message::View& m) {
    w.key("width");
    w.number(m.width);
    w.key("height");
    w.number(m.height);
  }
  void operator()(const Message::State& m) {
    w.key("state");
    w.string(to_string(m.state));
  }
  void operator()(const Message::Audio& m) {
    w.key("audio");
    w.string(to_string(m.audio));
  }
  void operator()(const Message::VideoRegion& m) {
    w.key("active");
    w.boolean(m.active);
    w.key("x");
    w.number(m.x);
    w.key("y");
    w.number(m.y);
    w.key("width");
    w.number(m.width);
    w.key("height");
    w.number(m.height);
  }
  void operator()(const Message::Heartbeat&) {}
  void operator()(const Message::Bye&) {}
  void operator()(const Message::Error& m) {
    w.key("code");
    w.string(to_string(m.code));
    w.key("message");
    w.string(m.message);
  }
  void operator()(const Message::Unknown&) {}
};

}  // namespace

std::string to_json(const Message& message) {
  Writer w;
  w.open(message.tag());
  std::visit(Write{w}, message.value);
  w.close();
  return w.take();
}

}  // namespace quorvelin::protocol
