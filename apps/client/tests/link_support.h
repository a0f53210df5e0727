#pragma once
// A media sender connected to the test room's receiver over 127.0.0.1, ready to hand to a media thread.
#include <gtest/gtest.h>

#include <optional>

#include "quorvelin/test_room/media.h"
#include "quorvelin/transport/send.h"

namespace link_support {

using namespace std::chrono_literals;

// Offer, answer and connect on this thread; none (with a test failure) when that does not work.
inline std::optional<quorvelin::transport::send::Sender> connected_sender(
    quorvelin::test_room::media::MediaRoom& room, bool audio,
    quorvelin::base::Clock& clock = quorvelin::base::SteadyClock::instance()) {
  using quorvelin::transport::send::Sender;
  auto sender = Sender::with_media(
      quorvelin::rtc::IpAddr::v4(127, 0, 0, 1),
      std::vector<quorvelin::media_types::VideoCodec>{quorvelin::media_types::VideoCodec::Vp8}, 1, audio, clock);
  if (!sender) {
    ADD_FAILURE() << sender.error().to_string();
    return std::nullopt;
  }
  auto answer = room.answer(sender->offer());
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return std::nullopt;
  }
  if (auto chosen = sender->accept_answer(*answer); !chosen) {
    ADD_FAILURE() << chosen.error().to_string();
    return std::nullopt;
  }
  std::vector<quorvelin::transport::send::SendEvent> events;
  const auto end = quorvelin::base::SteadyClock::instance().now() + 10s;
  while (!sender->connected() && quorvelin::base::SteadyClock::instance().now() < end) {
    if (auto ran = sender->run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events); !ran) {
      ADD_FAILURE() << ran.error().to_string();
      return std::nullopt;
    }
  }
  if (!sender->connected()) {
    ADD_FAILURE() << "no media connection";
    return std::nullopt;
  }
  return std::move(*sender);
}

}  // namespace link_support
