// quorvelin-client against quorvelin-test-room over a lossy path: once the media connection is up,
// the room's receiver loses 15 % of the datagrams each way, and every datagram for 7 s in the middle
// of the share. The media
// connection holds (consent needs 30 s without an answer to expire), so the client never calls it
// lost and what it sends never pauses; the room shows no picture from a broken chain of frames and
// gets the picture back after the outage. An outage longer than consent allows ends the share as a
// failure: the media connection cannot come back, and a share that went on would show the room's
// frozen picture under a "Sharing" that was no longer true.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace quorvelin::e2e;

TEST(LossyShareEndToEnd, FifteenPercentLossAndASevenSecondOutageKeepTheShareGoing) {
  Scratch dir;
  std::optional<Process> room;
  room.emplace(std::vector<std::string>{QV_ROOM_BIN, "--port", "0", "--code", "123456", "--audio", "--media", "--loss",
                                        "15", "--outage-after", "4", "7"},
               dir / "room.out", dir / "room.err");
  ASSERT_TRUE(room->wait_for_output("room listening on ", 10s)) << room->out() << room->err();
  const std::string out = room->out();
  const auto at = out.find("room listening on ") + 18;
  const std::string address = out.substr(at, out.find(' ', at) - at);
  Process client({QV_CLIENT_BIN, address, "--code", "123456", "--source", "synthetic", "--seconds", "16"},
                 dir / "client.out", dir / "client.err");
  const auto status = client.wait(60s);
  room->signal(SIGTERM);
  ASSERT_TRUE(room->wait(10s));
  const auto log = log_lines(client.out());
  const auto got = log_lines(room->out());
  SCOPED_TRACE("client:\n" + client.out() + client.err() + "room:\n" + room->out());
  ASSERT_TRUE(status) << "the client did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.out().ends_with("\ntime's up\n"));
  EXPECT_GE(find_line(log, "media connected; sharing"), 0);
  EXPECT_LT(find_line(log, "media connection lost"), 0) << "the path was lossy, never gone for 30 s";

  const auto finals = lines_starting(got, "media: final ");
  ASSERT_FALSE(finals.empty());
  const std::string& summary = finals.back().text;
  // The loss was real, both ways, and NACKs repaired some of it.
  EXPECT_GT(field(summary, "lost-in").value_or(0), 100.0) << summary;
  EXPECT_GT(field(summary, "lost-out").value_or(0), 0.0) << summary;
  EXPECT_GT(field(summary, "retransmissions").value_or(0), 0.0) << summary;
  // What the client sent (as it reached the room's socket, before the loss) never paused for long:
  // sound every 20 ms, frames every few tens of milliseconds (about 140 ms at the most was seen on a
  // quiet machine, 1 s on one busy with builds). A client that dropped the connection pauses for
  // seconds.
  EXPECT_LT(field(summary, "longest-gap-ms").value_or(1e9), 2000.0) << summary;
  // Frames after one lost for good were not decoded (no wrong picture shown); the rest all decoded,
  // and pictures came again after the outage (the room asked for a keyframe).
  EXPECT_EQ(field(summary, "undecodable"), 0.0) << summary;
  EXPECT_GT(field(summary, "skipped").value_or(0), 0.0) << summary;
  EXPECT_GT(field(summary, "decoded").value_or(0), 0.0) << summary;
  const auto reports = lines_starting(got, "media: connected ");
  double before_outage_end = 0;
  for (const auto& l : reports)
    if (l.t < reports.back().t - 3.0) before_outage_end = field(l.text, "decoded").value_or(0);
  EXPECT_GT(field(summary, "decoded").value_or(0), before_outage_end) << "pictures again after the outage";
}

TEST(LossyShareEndToEnd, AnOutageLongerThanConsentEndsTheShareAsAFailure) {
  Scratch dir;
  // Every datagram is lost from 2 s after the media connection until long after the client's end.
  Room room(dir, {"--media", "--outage-after", "2", "300"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Process client({QV_CLIENT_BIN, room.address, "--code", "123456", "--source", "synthetic", "--audio", "off",
                  "--seconds", "120"},
                 dir / "client.out", dir / "client.err");
  const auto status = client.wait(100s);
  const auto got = room.finish();
  const auto log = log_lines(client.out());
  SCOPED_TRACE("client:\n" + client.out() + client.err() + "room:\n" + room.process->out());
  ASSERT_TRUE(status) << "the client went on sharing with no media connection";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(client.err().find("media connection lost: the room stopped answering for 30 s"), std::string::npos);
  const std::string both = client.out() + client.err();
  std::size_t said = 0;
  for (auto at = both.find("media connection lost"); at != std::string::npos;
       at = both.find("media connection lost", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << "the loss is told once";
  EXPECT_LT(find_line(log, "time's up"), 0);
  EXPECT_GE(find_line(log, "media connected; sharing"), 0);
  EXPECT_NE(find_line(got, "got Bye"), -1) << "the room heard no bye";
}

}  // namespace
