#include <gtest/gtest.h>

#include <set>

#include "quorvelin/protocol/messages.h"

namespace qp = quorvelin::protocol;
using qp::Hex;
using qp::Message;
using quorvelin::media_types::VideoCodec;

namespace {

Hex hex(std::vector<std::uint8_t> b) { return Hex{std::move(b)}; }

struct Exact {
  const char* name;
  Message message;
  std::string json;
};

// One case per variant, with the omissions the room relies on.
std::vector<Exact> exact_cases() {
  return {
      {"hello, defaults omitted",
       Message::Hello{{1, 5},
                      "linux",
                      "Ann's \"PC\"",
                      qp::ClientKind::Desktop,
                      {VideoCodec::H264, VideoCodec::Vp8},
                      false,
                      std::nullopt},
       R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"linux","client_name":"Ann's \"PC\"","client_kind":"desktop","video_codecs":["h264","vp8"]})"},
      {"hello, resuming",
       Message::Hello{{0, 0}, "", "", qp::ClientKind::Browser, {}, true, qp::Resume{hex({0xab}), hex({})}},
       R"({"type":"hello","version":{"major":0,"minor":0},"client_os":"","client_name":"","client_kind":"browser","video_codecs":[],"resumes":true,"resume":{"session":"ab","mac":""}})"},
      {"busy", Message::Busy{}, R"({"type":"busy"})"},
      {"pake, both lists empty", Message::Pake{}, R"({"type":"pake"})"},
      {"pake, candidates only", Message::Pake{{hex({0, 15}), hex({255})}, {}},
       R"({"type":"pake","candidates":["000f","ff"]})"},
      {"pake, replies only", Message::Pake{{}, {{hex({1}), hex({2})}}},
       R"({"type":"pake","replies":[{"packet":"01","mac":"02"}]})"},
      {"pake_ok, no resume", Message::PakeOk{hex({0xaa}), hex({}), {VideoCodec::Vp8}, 0, false, std::nullopt},
       R"({"type":"pake_ok","mac":"aa","token":"","video_codecs":["vp8"],"video_tracks":0,"audio":false})"},
      {"pake_ok, resume", Message::PakeOk{hex({}), hex({1}), {}, 2, true, 600},
       R"({"type":"pake_ok","mac":"","token":"01","video_codecs":[],"video_tracks":2,"audio":true,"resume_secs":600})"},
      {"resume_ok", Message::ResumeOk{hex({0x10})}, R"({"type":"resume_ok","mac":"10"})"},
      {"pake_fail, no wait", Message::PakeFail{qp::PakeFailure::WrongCode, std::nullopt},
       R"({"type":"pake_fail","reason":"wrong_code"})"},
      {"pake_fail, wait", Message::PakeFail{qp::PakeFailure::LockedOut, 18446744073709551615u},
       R"({"type":"pake_fail","reason":"locked_out","retry_after_secs":18446744073709551615})"},
      {"offer, control characters", Message::Offer{"v=0\r\na=x\t\x01\x7f\xc3\xa9", std::nullopt},
       "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=x\\t\\u0001\x7f\xc3\xa9\"}"},
      {"answer with mac", Message::Answer{"", hex({0xde, 0xad})}, R"({"type":"answer","sdp":"","mac":"dead"})"},
      {"view", Message::View{4294967295u, 0}, R"({"type":"view","width":4294967295,"height":0})"},
      {"state", Message::State{qp::ShareState::NotSharing}, R"({"type":"state","state":"not_sharing"})"},
      {"audio", Message::Audio{qp::OnOff::On}, R"({"type":"audio","audio":"on"})"},
      {"video_region", Message::VideoRegion{false, 0, 0, 0, 0},
       R"({"type":"video_region","active":false,"x":0,"y":0,"width":0,"height":0})"},
      {"heartbeat", Message::Heartbeat{}, R"({"type":"heartbeat"})"},
      {"bye", Message::Bye{}, R"({"type":"bye"})"},
      {"error", Message::Error{qp::ErrorCode::NoCommonCodec, "\\ and /"},
       R"({"type":"error","code":"no_common_codec","message":"\\ and /"})"},
      {"unknown", Message::Unknown{}, R"({"type":"unknown"})"},
  };
}

}  // namespace

TEST(Writer, ExactBytesAndRoundTripForEveryVariant) {
  std::set<std::size_t> variants;
  for (const auto& c : exact_cases()) {
    EXPECT_EQ(qp::to_json(c.message), c.json) << c.name;
    auto back = qp::from_json(c.json);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().text;
    EXPECT_EQ(*back, c.message) << c.name;
    variants.insert(c.message.value.index());
  }
  EXPECT_EQ(variants.size(), std::variant_size_v<Message::Variant>) << "a variant has no case";
}

TEST(Writer, TextThatIsNotUtf8IsReplacedSoTheJsonStaysValid) {
  const Message m = Message::Error{qp::ErrorCode::Other, std::string("a\xff"
                                                                     "b\xc3",
                                                                     4)};
  const auto json = qp::to_json(m);
  EXPECT_EQ(json,
            "{\"type\":\"error\",\"code\":\"other\",\"message\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"}");
  ASSERT_TRUE(qp::from_json(json).has_value());
}

TEST(Reader, DefaultsKeyOrderAndIgnoredKeys) {
  struct Case {
    const char* json;
    Message want;
  } cases[] = {
      {R"({"type":"pake_ok","mac":"","token":"00"})",
       Message::PakeOk{hex({}), hex({0}), {VideoCodec::Vp8}, 1, false, std::nullopt}},
      {R"({"type":"pake_ok","mac":"","token":"","video_codecs":[]})",
       Message::PakeOk{hex({}), hex({}), {}, 1, false, {}}},
      {R"({"type":"pake_ok","mac":"","token":"","video_codecs":["av1","VP8","h264","vp8"]})",
       Message::PakeOk{hex({}), hex({}), {VideoCodec::Vp8, VideoCodec::H264}, 1, false, {}}},
      {R"({"type":"pake_ok","mac":"","token":"","video_codecs":["av1"],"resume_secs":null})",
       Message::PakeOk{hex({}), hex({}), {}, 1, false, {}}},
      {R"({"type":"hello","version":{"minor":2,"major":1,"x":[1]},"client_os":"a","client_name":"b"})",
       Message::Hello{{1, 2}, "a", "b", qp::ClientKind::Desktop, {VideoCodec::Vp8}, false, std::nullopt}},
      {R"({"type":"hello","version":{"major":1,"minor":2},"client_os":"a","client_name":"b","resume":null})",
       Message::Hello{{1, 2}, "a", "b", qp::ClientKind::Desktop, {VideoCodec::Vp8}, false, std::nullopt}},
      {R"({"type":"video_region","active":true})", Message::VideoRegion{true, 0, 0, 0, 0}},
      {R"({"width":3,"height":4,"type":"view"})", Message::View{3, 4}},
      {R"({"type":"view","width":3,"height":4,"extra":[{"a":1,"a":2}],"extra":{"b":null}})", Message::View{3, 4}},
      {R"({"type":"pake_fail","reason":"wrong_code","retry_after_secs":null})",
       Message::PakeFail{qp::PakeFailure::WrongCode, {}}},
      {R"({"type":"pake","candidates":[]})", Message::Pake{}},
      {R"({"type":"busy","type2":1,"anything":{"deep":[1,2,{"x":null}]},"anything":5})", Message::Busy{}},
      {R"({"type":"heartbeat","x":1})", Message::Heartbeat{}},
      {R"({"type":"HELLO","version":1})", Message::Unknown{}},
      {R"({"type":"hello ","version":1})", Message::Unknown{}},
      {R"({"type":"unknown"})", Message::Unknown{}},
      {R"({"type":"future_thing","a":[1]})", Message::Unknown{}},
      {" \t\r\n{\"type\":\"bye\"} \n\t\r ", Message::Bye{}},
      {R"({"type":"error","code":"timeout","message":"\u00e9\ud83d\ude00"})",
       Message::Error{qp::ErrorCode::Timeout, "\xc3\xa9\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) {
    auto m = qp::from_json(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().text;
    EXPECT_EQ(*m, c.want) << c.json;
  }
}

TEST(Reader, FailuresAndTheirTexts) {
  struct Case {
    std::string json;
    std::string text;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {R"({"width":1})", "missing field `type`"},
      {R"({"type":"view","type":"view","width":1,"height":1})", "duplicate field `type`"},
      {R"({"type":"busy","type":"bye"})", "duplicate field `type`"},
      {R"({"type":"view","width":1})", "missing field `height`"},
      {R"({"type":"video_region","x":1})", "missing field `active`"},
      {R"({"type":"hello","client_os":"a","client_name":"b"})", "missing field `version`"},
      {R"({"type":"hello","version":{"major":1},"client_os":"a","client_name":"b"})", "missing field `minor`"},
      {R"({"type":"pake_ok","token":""})", "missing field `mac`"},
      {R"({"type":"pake","replies":[{"packet":"00"}]})", "missing field `mac`"},
      {R"({"type":"view","width":1,"height":2,"width":1})", "duplicate field `width`"},
      {R"({"type":"hello","version":{"major":1,"minor":1,"major":1},"client_os":"a","client_name":"b"})",
       "duplicate field `major`"},
      {R"({"type":"error","code":"nope","message":""})",
       "unknown variant `nope`, expected one of `incompatible_version`, `no_common_codec`, `unexpected_message`, "
       "`timeout`, `resume_failed`, `other`"},
      {R"({"type":"audio","audio":"On"})", "unknown variant `On`, expected `on` or `off`"},
      {R"({"type":"audio","audio":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"resume_ok","mac":"0A"})", "invalid hex"},
      {R"({"type":"resume_ok","mac":"0g"})", "invalid hex"},
      {R"({"type":"resume_ok","mac":"zzz"})", "odd-length hex"},
      {R"({"type":"resume_ok","mac":7})", "invalid type: integer `7`, expected a hex string"},
      {R"({"type":"view","width":"1","height":2})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"view","width":1.0,"height":2})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"view","width":-1,"height":2})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"view","width":4294967296,"height":2})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","version":{"major":65536,"minor":0},"client_os":"a","client_name":"b"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"pake_fail","reason":"locked_out","retry_after_secs":18446744073709551616})",
       "invalid type: floating point*"},
      {R"({"type":"pake_ok","mac":"","token":"","video_tracks":null})", "invalid type: null, expected u32"},
      {R"({"type":"view","width":null,"height":1})", "invalid type: null, expected u32"},
      {R"({"type":"pake_ok","mac":"","token":"","video_codecs":"vp8"})",
       "invalid type: string \"vp8\", expected a sequence"},
      {R"({"type":"pake_ok","mac":"","token":"","video_codecs":["vp8",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"video_region","active":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"(["view",1,2])", "invalid type: sequence, expected internally tagged enum Message"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"type":"bye"} {"type":"bye"})", "trailing characters"},
      {R"({"type":"bye"}x)", "trailing characters"},
      // A NUL is not white space; the parser library would otherwise read it as the end of input.
      {std::string(R"({"type":"busy"})") + '\0' + "garbage", "trailing characters"},
      {std::string(R"({"type":"busy"} )") + '\0', "trailing characters"},
      {std::string(R"({"type":"busy")") + '\0' + "}", "*"},
      {"\xef\xbb\xbf{\"type\":\"bye\"}", "expected value"},
      {"{\"type\":\"error\",\"code\":\"other\",\"message\":\"\xff\"}", "*"},
      {"{\"type\":\"error\",\"code\":\"other\",\"message\":\"\xc3\"}", "*"},
      {R"({"type":"error","code":"other","message":"\ud800"})", "*"},
      {"{\"type\":\"error\",\"code\":\"other\",\"message\":\"a\nb\"}", "*"},
      {R"({"type":"bye",})", "*"},
  };
  for (const auto& c : cases) {
    auto m = qp::from_json(c.json);
    ASSERT_FALSE(m.has_value()) << c.json << " read as " << m->debug();
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(m.error().text.starts_with(c.text.substr(0, c.text.size() - 1))) << c.json << ": " << m.error().text;
    } else {
      EXPECT_EQ(m.error().text, c.text) << c.json;
    }
    EXPECT_FALSE(m.error().text.empty()) << c.json;
  }
}

TEST(Reader, NestingIsLimitedTo127Levels) {
  const auto nested = [](int levels) {
    // The message object is level one; the rest is an ignored key holding arrays.
    std::string s = R"({"type":"view","width":1,"height":1,"x":)";
    s += std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']');
    return s + "}";
  };
  auto ok = qp::from_json(nested(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(*ok, Message(Message::View{1, 1}));
  auto deep = qp::from_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  // Far deeper input must fail the same way without exhausting the stack.
  EXPECT_FALSE(qp::from_json(std::string(100000, '[')).has_value());
}

TEST(HexText, ParseAndDisplay) {
  struct Case {
    std::string_view digits;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string_view error;
  } cases[] = {
      {"", std::vector<std::uint8_t>{}, ""},
      {"000fff", std::vector<std::uint8_t>{0, 15, 255}, ""},
      {"0123456789abcdef", std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, ""},
      {"0A", std::nullopt, "invalid hex"},
      {"abc", std::nullopt, "odd-length hex"},
      {"zzz", std::nullopt, "odd-length hex"},
      {" 0", std::nullopt, "invalid hex"},
      {"+1", std::nullopt, "invalid hex"},
  };
  for (const auto& c : cases) {
    auto h = Hex::parse(c.digits);
    if (c.bytes) {
      ASSERT_TRUE(h.has_value()) << c.digits;
      EXPECT_EQ(h->bytes, *c.bytes);
      EXPECT_EQ(h->to_string(), c.digits);
      EXPECT_EQ(h->debug(), "Hex(" + std::string(c.digits) + ")");
    } else {
      ASSERT_FALSE(h.has_value()) << c.digits;
      EXPECT_EQ(h.error(), c.error) << c.digits;
    }
  }
}

TEST(Debug, DiagnosticForms) {
  struct Case {
    Message message;
    const char* text;
  } cases[] = {
      {Message::Heartbeat{}, "Heartbeat"},
      {Message::Busy{}, "Busy"},
      {Message::Unknown{}, "Unknown"},
      {Message::View{1, 2}, "View { width: 1, height: 2 }"},
      {Message::PakeFail{qp::PakeFailure::WrongCode, 30}, "PakeFail { reason: WrongCode, retry_after_secs: Some(30) }"},
      {Message::Pake{{hex({1})}, {{hex({2}), hex({})}}},
       "Pake { candidates: [Hex(01)], replies: [PakeReply { packet: Hex(02), mac: Hex() }] }"},
      {Message::Hello{{1, 5},
                      "linux",
                      "a\"b\n",
                      qp::ClientKind::Mobile,
                      {VideoCodec::H264, VideoCodec::Vp8},
                      false,
                      qp::Resume{hex({}), hex({0xff})}},
       "Hello { version: Version { major: 1, minor: 5 }, client_os: \"linux\", client_name: \"a\\\"b\\n\", client_kind: "
       "Mobile, video_codecs: [H264, Vp8], resumes: false, resume: Some(Resume { session: Hex(), mac: Hex(ff) }) }"},
      {Message::PakeOk{hex({}), hex({}), {}, 1, true, std::nullopt},
       "PakeOk { mac: Hex(), token: Hex(), video_codecs: [], video_tracks: 1, audio: true, resume_secs: None }"},
      {Message::Error{qp::ErrorCode::ResumeFailed, "x"}, "Error { code: ResumeFailed, message: \"x\" }"},
      {Message::State{qp::ShareState::Paused}, "State { state: Paused }"},
      {Message::Answer{"s", std::nullopt}, "Answer { sdp: \"s\", mac: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.debug(), c.text);
}
