// Reads messages through nlohmann's SAX interface into a small tree that keeps every key in order,
// duplicates included: the DOM parser would silently keep the last of two equal keys, and the room
// protocol refuses duplicates of the fields it defines.
#include <array>
#include <concepts>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quorvelin/protocol/messages.h"

namespace quorvelin::protocol {

namespace {

constexpr std::size_t kMaxDepth = 127;

struct Member;

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  double floating = 0;
  std::string text;  // string value, or the number's own spelling for floats
  std::vector<Node> items;
  std::vector<Member> members;  // in order, duplicates kept
};

struct Member {
  std::string key;
  Node value;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.uinteger = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& s) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    n.text = s;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::json::exception& ex) override {
    if (error_.empty()) {
      if (done_) {
        error_ = "trailing characters";
      } else if (token.empty() ||
                 std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
        error_ = "EOF while parsing a value";
      } else {
        // nlohmann's text after its "[json.exception...] " prefix.
        std::string_view what = ex.what();
        const auto at = what.find("] ");
        error_ = std::string(at == std::string_view::npos ? what : what.substr(at + 2));
      }
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Node& root() { return root_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool put(Node n) {
    *slot() = std::move(n);
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Node n) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Node* s = slot();
    *s = std::move(n);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // pointers stay valid: a container only grows while it is on top
  bool done_ = false;
  std::string error_;
};

// ---- the typed reading -------------------------------------------------------------------------

using Err = std::string;
template <typename T>
using Res = std::expected<T, Err>;

std::string unexpected_of(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.integer);
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.uinteger);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string {}", nlohmann::json(n.text).dump());
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return {};
}

Err invalid_type(const Node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_of(n), expected);
}

template <typename T>
Res<T> read_uint(const Node& n, std::string_view name) {
  if (n.kind == Node::Kind::Uint) {
    if (n.uinteger <= std::numeric_limits<T>::max()) return static_cast<T>(n.uinteger);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n.uinteger, name));
  }
  if (n.kind == Node::Kind::Int) {
    if (n.integer >= 0 && static_cast<std::uint64_t>(n.integer) <= std::numeric_limits<T>::max())
      return static_cast<T>(n.integer);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n.integer, name));
  }
  return std::unexpected(invalid_type(n, name));
}

Res<bool> read_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

Res<std::string> read_string(const Node& n) {
  if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "a string"));
  return n.text;
}

Res<Hex> read_hex(const Node& n) {
  if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "a hex string"));
  return Hex::parse(n.text);
}

std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

template <typename E, std::size_t N>
Res<E> read_enum(const Node& n, const E (&values)[N]) {
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = to_string(values[i]);
  if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "variant identifier"));
  for (std::size_t i = 0; i < N; ++i)
    if (n.text == names[i]) return values[i];
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", n.text, expected_list(names)));
}

constexpr ClientKind kClientKinds[] = {ClientKind::Desktop, ClientKind::Mobile, ClientKind::Browser};
constexpr ShareState kShareStates[] = {ShareState::Sharing, ShareState::Paused, ShareState::NotSharing};
constexpr OnOff kOnOffs[] = {OnOff::On, OnOff::Off};
constexpr PakeFailure kPakeFailures[] = {PakeFailure::WrongCode, PakeFailure::LockedOut};
constexpr ErrorCode kErrorCodes[] = {ErrorCode::IncompatibleVersion, ErrorCode::NoCommonCodec,
                                     ErrorCode::UnexpectedMessage,   ErrorCode::Timeout,
                                     ErrorCode::ResumeFailed,        ErrorCode::Other};

nlohmann::json to_nlohmann(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Int: return n.integer;
    case Node::Kind::Uint: return n.uinteger;
    case Node::Kind::Float: return n.floating;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& i : n.items) a.push_back(to_nlohmann(i));
      return a;
    }
    case Node::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& [k, v] : n.members) o[k] = to_nlohmann(v);
      return o;
    }
  }
  return nullptr;
}

Res<std::vector<VideoCodec>> read_codecs(const Node& n) {
  // Shape first, so a bad list reads like every other type error; the names are then the codec
  // vocabulary's business (unknown names and repeats skipped).
  if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
  for (const auto& i : n.items)
    if (i.kind != Node::Kind::String) return std::unexpected(invalid_type(i, "a string"));
  return media_types::codec::deserialize_codec_list(to_nlohmann(n));
}

template <typename T, typename F>
Res<std::vector<T>> read_list(const Node& n, F read_one) {
  if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const auto& i : n.items) {
    auto v = read_one(i);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// One field of a record: its key, whether it must be present, and how to read its value.
struct Field {
  std::string_view name;
  bool required;
  std::function<Res<bool>(const Node&)> read;  // the bool is unused; Res<void> is awkward to build
};

// Walks the members in order: known keys are read once (a second time fails), others are skipped.
Res<bool> read_fields(const Node& obj, std::span<const Field> fields, bool skip_type) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : obj.members) {
    if (skip_type && key == "type") continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  return true;
}

// Assigns a successfully read value to a target.
template <typename T, typename R>
std::function<Res<bool>(const Node&)> into(T& target, R reader) {
  return [&target, reader](const Node& n) -> Res<bool> {
    auto v = reader(n);
    if (!v) return std::unexpected(v.error());
    target = std::move(*v);
    return true;
  };
}

// An optional field: null reads as absent.
template <typename T, typename R>
std::function<Res<bool>(const Node&)> into_opt(std::optional<T>& target, R reader) {
  return [&target, reader](const Node& n) -> Res<bool> {
    if (n.kind == Node::Kind::Null) {
      target.reset();
      return true;
    }
    auto v = reader(n);
    if (!v) return std::unexpected(v.error());
    target = std::move(*v);
    return true;
  };
}

Res<Version> read_version(const Node& n) {
  Version v;
  const Field f[] = {{"major", true, into(v.major, [](const Node& x) { return read_uint<std::uint16_t>(x, "u16"); })},
                     {"minor", true, into(v.minor, [](const Node& x) { return read_uint<std::uint16_t>(x, "u16"); })}};
  if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, "struct Version"));
  if (auto r = read_fields(n, f, false); !r) return std::unexpected(r.error());
  return v;
}

template <typename Pair>
Res<Pair> read_hex_pair(const Node& n, std::string_view type_name, std::string_view a, std::string_view b) {
  Pair p;
  auto& [first, second] = p;
  const Field f[] = {{a, true, into(first, read_hex)}, {b, true, into(second, read_hex)}};
  if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, fmt::format("struct {}", type_name)));
  if (auto r = read_fields(n, f, false); !r) return std::unexpected(r.error());
  return p;
}

Res<Resume> read_resume(const Node& n) { return read_hex_pair<Resume>(n, "Resume", "session", "mac"); }
Res<PakeReply> read_pake_reply(const Node& n) { return read_hex_pair<PakeReply>(n, "PakeReply", "packet", "mac"); }

auto u32 = [](const Node& x) { return read_uint<std::uint32_t>(x, "u32"); };
auto u64 = [](const Node& x) { return read_uint<std::uint64_t>(x, "u64"); };
template <typename E, std::size_t N>
auto enum_of(const E (&values)[N]) {
  return [&values](const Node& x) { return read_enum(x, values); };
}

// The fields of each message, bound to the record they fill.
auto fields(Message::Hello& m) {
  return std::array{
      Field{"version", true, into(m.version, read_version)},
      Field{"client_os", true, into(m.client_os, read_string)},
      Field{"client_name", true, into(m.client_name, read_string)},
      Field{"client_kind", false, into(m.client_kind, enum_of(kClientKinds))},
      Field{"video_codecs", false, into(m.video_codecs, read_codecs)},
      Field{"resumes", false, into(m.resumes, read_bool)},
      Field{"resume", false, into_opt(m.resume, read_resume)},
  };
}

auto fields(Message::Pake& m) {
  return std::array{
      Field{"candidates", false, into(m.candidates, [](const Node& x) { return read_list<Hex>(x, read_hex); })},
      Field{"replies", false, into(m.replies, [](const Node& x) { return read_list<PakeReply>(x, read_pake_reply); })},
  };
}

auto fields(Message::PakeOk& m) {
  return std::array{
      Field{"mac", true, into(m.mac, read_hex)},
      Field{"token", true, into(m.token, read_hex)},
      Field{"video_codecs", false, into(m.video_codecs, read_codecs)},
      Field{"video_tracks", false, into(m.video_tracks, u32)},
      Field{"audio", false, into(m.audio, read_bool)},
      Field{"resume_secs", false, into_opt(m.resume_secs, u32)},
  };
}

auto fields(Message::ResumeOk& m) { return std::array{Field{"mac", true, into(m.mac, read_hex)}}; }

auto fields(Message::PakeFail& m) {
  return std::array{Field{"reason", true, into(m.reason, enum_of(kPakeFailures))},
                    Field{"retry_after_secs", false, into_opt(m.retry_after_secs, u64)}};
}

// An offer and an answer carry the same two fields.
template <typename Description>
  requires std::same_as<Description, Message::Offer> || std::same_as<Description, Message::Answer>
auto fields(Description& m) {
  return std::array{Field{"sdp", true, into(m.sdp, read_string)}, Field{"mac", false, into_opt(m.mac, read_hex)}};
}

auto fields(Message::View& m) {
  return std::array{Field{"width", true, into(m.width, u32)}, Field{"height", true, into(m.height, u32)}};
}

auto fields(Message::State& m) { return std::array{Field{"state", true, into(m.state, enum_of(kShareStates))}}; }

auto fields(Message::Audio& m) { return std::array{Field{"audio", true, into(m.audio, enum_of(kOnOffs))}}; }

auto fields(Message::VideoRegion& m) {
  return std::array{Field{"active", true, into(m.active, read_bool)}, Field{"x", false, into(m.x, u32)},
                    Field{"y", false, into(m.y, u32)}, Field{"width", false, into(m.width, u32)},
                    Field{"height", false, into(m.height, u32)}};
}

auto fields(Message::Error& m) {
  return std::array{Field{"code", true, into(m.code, enum_of(kErrorCodes))},
                    Field{"message", true, into(m.message, read_string)}};
}

// A message with no fields: whatever else the object holds is skipped.
std::array<Field, 0> fields(Message::Busy&) { return {}; }
std::array<Field, 0> fields(Message::Heartbeat&) { return {}; }
std::array<Field, 0> fields(Message::Bye&) { return {}; }

// Reads the message's fields ("type" aside) into a fresh record of type M.
template <typename M>
Res<Message> read_record(const Node& obj) {
  M m;
  const auto f = fields(m);
  if (auto r = read_fields(obj, f, true); !r) return std::unexpected(r.error());
  return Message(std::move(m));
}

struct VariantReader {
  std::string_view tag;
  Res<Message> (*read)(const Node&);
};

constexpr VariantReader kVariantReaders[] = {
    {"hello", read_record<Message::Hello>},         {"busy", read_record<Message::Busy>},
    {"pake", read_record<Message::Pake>},           {"pake_ok", read_record<Message::PakeOk>},
    {"resume_ok", read_record<Message::ResumeOk>},  {"pake_fail", read_record<Message::PakeFail>},
    {"offer", read_record<Message::Offer>},         {"answer", read_record<Message::Answer>},
    {"view", read_record<Message::View>},           {"state", read_record<Message::State>},
    {"audio", read_record<Message::Audio>},         {"video_region", read_record<Message::VideoRegion>},
    {"heartbeat", read_record<Message::Heartbeat>}, {"bye", read_record<Message::Bye>},
    {"error", read_record<Message::Error>},
};

Res<Message> read_variant(std::string_view tag, const Node& obj) {
  for (const auto& reader : kVariantReaders)
    if (reader.tag == tag) return reader.read(obj);
  // Every other tag, "unknown" itself included.
  return Message(Message::Unknown{});
}

}  // namespace

std::expected<Message, JsonError> from_json(std::string_view text) {
  // nlohmann would skip a byte-order mark silently; the protocol has none, so it is an error.
  if (text.starts_with("\xef\xbb\xbf")) return std::unexpected(JsonError{"expected value"});
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
  // nlohmann's lexer takes a NUL byte for the end of input. A NUL inside the value would have failed
  // the parse above (raw control characters are refused in strings, and between tokens the value is
  // left unfinished), so one that is still here comes after the value: it is not white space.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonError{"trailing characters"});
  const Node& root = builder.root();
  if (root.kind != Node::Kind::Object)
    return std::unexpected(JsonError{invalid_type(root, "internally tagged enum Message")});

  const Node* tag = nullptr;
  for (const auto& [key, value] : root.members) {
    if (key != "type") continue;
    if (tag) return std::unexpected(JsonError{"duplicate field `type`"});
    tag = &value;
  }
  if (!tag) return std::unexpected(JsonError{"missing field `type`"});
  if (tag->kind != Node::Kind::String) return std::unexpected(JsonError{invalid_type(*tag, "variant identifier")});
  auto m = read_variant(tag->text, root);
  if (!m) return std::unexpected(JsonError{std::move(m.error())});
  return std::move(*m);
}

}  // namespace quorvelin::protocol
