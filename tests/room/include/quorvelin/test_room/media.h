#pragma once
// The room's media side. An Answerer turns the client's SDP offer into the room's answer. The
// built-in one (MediaRoom) receives on platform/rtc as a lite answerer on loopback, decodes the
// video with libavcodec and the sound with libopus, counts what arrived, asks for keyframes on
// command and can record each video line to a file (IVF for VP8, Annex B for H.264). The other
// (CommandAnswerer) relays the offer to an external program, so any WebRTC peer can play the
// room's screen.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/net.h"

namespace quorvelin::test_room::media {

class Answerer {
 public:
  virtual ~Answerer() = default;
  // The answer SDP for `offer`, or why there is none.
  virtual std::expected<std::string, std::string> answer(std::string_view offer) = 0;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // tightly packed
  std::uint32_t rtp_time = 0;      // of the frame it was decoded from
};

// The first decoded picture of each new size.
struct SizeChange {
  std::uint64_t frame = 0;  // 1-based count of frames received on the line
  int width = 0;
  int height = 0;
  bool keyframe = false;
};

struct VideoTrack {
  std::string mid;
  std::string codec;  // "VP8" or "H264"
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t decoded = 0;
  std::uint64_t undecodable = 0;
  std::vector<std::uint32_t> rtp_times;
  std::vector<Picture> pictures;  // kept when Options::keep_pictures
  std::vector<SizeChange> sizes;
  // Per frame with an absolute capture time: from that time to the arrival of the frame's last
  // packet, in microseconds of the wall clock (sender and room share it on loopback).
  std::vector<std::int64_t> capture_to_arrival_us;
  // Frames not decoded because no keyframe had come yet, or a frame before them was lost for good: a
  // picture from them would be wrong. The room asks for a keyframe and decodes again from it.
  std::uint64_t skipped = 0;
};

struct Received {
  bool connected = false;
  std::vector<VideoTrack> video;  // in the order of the offer's video lines
  std::uint64_t audio_packets = 0;
  std::uint64_t audio_decoded = 0;
  std::vector<std::uint32_t> audio_rtp_times;
  std::vector<float> sound;  // decoded interleaved stereo, kept when Options::keep_sound
  std::uint64_t retransmissions = 0;  // RTX packets that arrived
  std::uint64_t nacks_sent = 0;
  std::vector<std::string> errors;
  // Why a recording or a saved picture could not be written (created, written, flushed, closed),
  // once per file.
  std::vector<std::string> record_errors;
  // With a lossy path (Options::loss_pct, outage): datagrams lost each way, and the longest time
  // between two media (RTP) datagrams reaching the room's socket before the loss, that is, the
  // longest pause in what the sender sent once media had begun.
  std::uint64_t lost_in = 0, lost_out = 0;
  std::int64_t longest_media_gap_us = 0;
};

class MediaRoom final : public Answerer {
 public:
  struct Options {
    rtc::IpAddr ip = rtc::IpAddr::v4(127, 0, 0, 1);
    bool keep_pictures = false;
    bool keep_sound = false;
    // When set, video line i is written to "<record_prefix><i>.ivf" (VP8) or ".h264" (Annex B), the
    // decoded sound to "<record_prefix>sound.wav" (16-bit stereo), and write_pictures() saves the
    // last decoded picture of line i as "<record_prefix><i>.png".
    std::string record_prefix;
    // A lossy path, for tests, from when the media connection is up: each datagram either way is
    // lost at `loss_pct` percent (a generator of fixed seed per direction), and every datagram both
    // ways from `outage_after` after that for `outage_for`.
    double loss_pct = 0;
    std::chrono::milliseconds outage_after{0};
    std::chrono::milliseconds outage_for{0};
  };
  explicit MediaRoom(Options options);
  ~MediaRoom() override;

  // Answers once; starts the media loop on its own thread.
  std::expected<std::string, std::string> answer(std::string_view offer) override;

  // Asks the sender for a keyframe on video line `track` (PLI).
  void request_keyframe(std::size_t track);
  // A copy of everything received so far (pictures included).
  Received received();
  // Calls `look` with what was received so far, without copying it.
  void inspect(const std::function<void(const Received&)>& look);
  // Saves the last decoded picture of each line that has a new one since the previous call (RGB PNG);
  // returns the files written. A picture that cannot be written goes to Received::record_errors.
  std::vector<std::string> write_pictures();
  // Finishes the recordings (headers set, flushed, closed); nothing is recorded afterwards. Returns
  // Received::record_errors: every file that could not be written, and why.
  std::vector<std::string> close_recordings();
  // Waits until `done(received)` holds or `limit` passes.
  bool wait_for(const std::function<bool(const Received&)>& done, std::chrono::milliseconds limit);

  struct State;

 private:
  void loop();
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// Runs `command` through /bin/sh: the offer and then a line "." go to its standard input; its
// standard output gives the answer (lines from the first "v=" up to a line "." or "answer-end",
// or the end of the output). Its standard input stays open while the answerer lives, and what it
// prints afterwards is kept as lines.
class CommandAnswerer final : public Answerer {
 public:
  explicit CommandAnswerer(std::string command, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~CommandAnswerer() override;
  // Starts the program ahead of the offer, so a slow one (a browser) gets ready meanwhile; answer()
  // starts it otherwise.
  std::expected<void, std::string> start();
  std::expected<std::string, std::string> answer(std::string_view offer) override;
  std::vector<std::string> lines();

 private:
  void read_output();
  std::string command_;
  std::chrono::milliseconds limit_;
  int pid_ = -1;
  base::UniqueFd to_;
  base::UniqueFd from_;  // closed after reader_ has been joined
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  bool answered_ = false;
};

}  // namespace quorvelin::test_room::media
