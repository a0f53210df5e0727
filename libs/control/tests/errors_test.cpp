#include <gtest/gtest.h>

#include "quorvelin/control/client.h"
#include "quorvelin/control/stream.h"

namespace qc = quorvelin::control::client;
namespace qp = quorvelin::protocol;
using qc::ConnectError;
using qp::Message;
using quorvelin::media_types::VideoCodec;

TEST(ConnectError, TextsTheAppClassifiesBy) {
  struct Case {
    ConnectError error;
    const char* text;
  } cases[] = {
      {ConnectError::unreachable(qp::IoError::not_found("no address for the room")),
       "can't reach the room: no address for the room"},
      {ConnectError::unreachable(qp::IoError::broken_pipe()), "can't reach the room: broken pipe"},
      {ConnectError::tls("certificate verify failed"), "secure connection failed: certificate verify failed"},
      {ConnectError::busy(), "the room is in use by another presenter"},
      {ConnectError::wrong_code(std::nullopt), "wrong code"},
      {ConnectError::wrong_code(30), "wrong code; too many tries, wait 30 s"},
      {ConnectError::locked_out(60), "too many wrong codes; try again in 60 s"},
      {ConnectError::refused("no room for you", qp::ErrorCode::Other), "refused: no room for you"},
      {ConnectError::not_the_room(),
       "the room couldn't prove it's the one showing this code; the connection may be intercepted"},
      {ConnectError::no_common_codec({VideoCodec::H264}, {}),
       "no video format in common: this computer can send h264, and the room can show none (update the room server)"},
      {ConnectError::no_common_codec({VideoCodec::H264, VideoCodec::Vp8}, {VideoCodec::Vp8}),
       "no video format in common: this computer can send h264, vp8, and the room can show vp8 (update the room "
       "server)"},
      {ConnectError::protocol("unexpected Heartbeat"), "protocol error: unexpected Heartbeat"},
      {ConnectError::timeout(), "the room didn't answer in time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Refusal, MapsTheRoomsAnswers) {
  struct Case {
    Message message;
    const char* text;
  } cases[] = {
      {Message::Busy{}, "the room is in use by another presenter"},
      {Message::PakeFail{qp::PakeFailure::LockedOut, std::nullopt}, "too many wrong codes; try again in 60 s"},
      {Message::PakeFail{qp::PakeFailure::LockedOut, 5}, "too many wrong codes; try again in 5 s"},
      {Message::PakeFail{qp::PakeFailure::WrongCode, 30}, "wrong code; too many tries, wait 30 s"},
      {Message::PakeFail{qp::PakeFailure::WrongCode, std::nullopt}, "wrong code"},
      {Message::Error{qp::ErrorCode::IncompatibleVersion, "too old"}, "refused: too old"},
      {Message::Heartbeat{}, "protocol error: unexpected Heartbeat"},
      {Message::Unknown{}, "protocol error: unexpected Unknown"},
      {Message::ResumeOk{qp::Hex{{1}}}, "protocol error: unexpected ResumeOk { mac: Hex(01) }"},
      {Message::View{1, 2}, "protocol error: unexpected View { width: 1, height: 2 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::refusal(c.message).to_string(), c.text);
  const auto refused = qc::refusal(Message::Error{qp::ErrorCode::NoCommonCodec, "m"});
  EXPECT_EQ(refused.code(), qp::ErrorCode::NoCommonCodec);
}

TEST(Hello, CopiesTheClientInfo) {
  const qc::ClientInfo info{"linux", "desk", {VideoCodec::H264, VideoCodec::Vp8}, qp::ClientKind::Desktop, false};
  EXPECT_EQ(qp::to_json(qc::hello(info, std::nullopt)),
            R"({"type":"hello","version":{"major":1,"minor":5},"client_os":"linux","client_name":"desk",)"
            R"("client_kind":"desktop","video_codecs":["h264","vp8"]})");
}

TEST(SocketErrors, AsioCodesReadAsThePeerGoingAwayWithTheSameText) {
  struct Case {
    asio::error_code code;
    bool peer_gone;
    bool timed_out;
  } cases[] = {
      {asio::error::connection_reset, true, false},    {asio::error::connection_aborted, true, false},
      {asio::error::broken_pipe, true, false},         {asio::error::timed_out, false, true},
      {asio::error::connection_refused, false, false}, {asio::error::eof, false, false},
  };
  for (const auto& c : cases) {
    const auto e = quorvelin::control::io_error(c.code);
    EXPECT_EQ(e.is_eof(), c.peer_gone) << c.code.message();
    EXPECT_EQ(e.code == std::errc::timed_out, c.timed_out) << c.code.message();
    EXPECT_EQ(e.text, c.code.message()) << "the text the user sees stays";
  }
}
