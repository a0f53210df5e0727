// Cost of the media sender on loopback: write_track + run_until of whole frames (packetising,
// SRTP, pacing at 25 Mbit/s, one datagram send per packet) against a plain sendmmsg loop and a
// plain sendto loop that send the same number of bytes in datagrams of the same size. Reported:
// packets per second (wall clock) and CPU microseconds per megabit sent (this thread only).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "quorvelin/test_room/media.h"
#include "quorvelin/transport/send.h"

namespace {

using namespace std::chrono_literals;
using quorvelin::transport::send::SendEvent;
using quorvelin::transport::send::Sender;
using quorvelin::transport::VideoCodec;
namespace qm = quorvelin::test_room::media;

constexpr std::size_t kFrameBytes = 60000;
constexpr std::size_t kDatagram = 1200;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::uint8_t> random_frame() {
  std::vector<std::uint8_t> f(kFrameBytes);
  std::mt19937 rng(7);
  for (auto& b : f) b = static_cast<std::uint8_t>(rng());
  return f;
}

struct Figures {
  double cpu = 0, bits = 0, packets = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  void report(benchmark::State& state) {
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = thread_cpu_seconds() - cpu_start;
    state.counters["packets_per_s"] = packets / real;
    state.counters["cpu_us_per_Mbit"] = bits > 0 ? cpu * 1e6 / (bits / 1e6) : 0;
    state.counters["Mbit_per_s"] = bits / 1e6 / real;
  }
};

void BM_SenderWriteTrack(benchmark::State& state) {
  qm::MediaRoom room(qm::MediaRoom::Options{});
  auto sender = Sender::with_media(quorvelin::rtc::IpAddr::v4(127, 0, 0, 1), std::vector<VideoCodec>{VideoCodec::Vp8}, 1,
                                   false);
  if (!sender) return state.SkipWithError(sender.error().to_string().c_str());
  auto answer = room.answer(sender->offer);
  if (!answer || !sender->accept_answer(*answer)) return state.SkipWithError("no answer");
  std::vector<SendEvent> events;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!sender->connected && std::chrono::steady_clock::now() < end)
    (void)sender->run_until(std::chrono::steady_clock::now() + 5ms, events);
  if (!sender->connected) return state.SkipWithError("no media connection");
  auto frame = random_frame();
  std::uint64_t sent_before = sender->packets_sent;
  Figures fig;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (!sender->write_track(0, frame, false, std::chrono::system_clock::now())) return state.SkipWithError("write");
    // Until the pacer has let every packet of the frame go.
    while (!sender->pacer.empty()) (void)sender->run_until(std::chrono::steady_clock::now(), events);
    bytes += frame.size();
  }
  fig.packets = static_cast<double>(sender->packets_sent - sent_before);
  fig.bits = static_cast<double>(bytes) * 8;
  fig.report(state);
}
BENCHMARK(BM_SenderWriteTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in 1200-byte datagrams straight to a UDP socket on loopback.
struct Sink {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  Sink() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    (void)::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~Sink() {
    ::close(rx);
    ::close(tx);
  }
};

void BM_PlainSendmmsg(benchmark::State& state) {
  Sink sink;
  auto frame = random_frame();
  std::size_t n = (frame.size() + kDatagram - 1) / kDatagram;
  std::vector<mmsghdr> msgs(n);
  std::vector<iovec> iov(n);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {frame.data() + i * kDatagram, std::min(kDatagram, frame.size() - i * kDatagram)};
    msgs[i].msg_hdr = {&sink.to, sizeof sink.to, &iov[i], 1, nullptr, 0, 0};
  }
  Figures fig;
  for (auto _ : state) {
    for (std::size_t done = 0; done < n;) {
      int r = ::sendmmsg(sink.tx, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    fig.packets += static_cast<double>(n);
    fig.bits += static_cast<double>(frame.size()) * 8;
  }
  fig.report(state);
}
BENCHMARK(BM_PlainSendmmsg)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainSendto(benchmark::State& state) {
  Sink sink;
  auto frame = random_frame();
  Figures fig;
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += kDatagram) {
      (void)::sendto(sink.tx, frame.data() + at, std::min(kDatagram, frame.size() - at), 0,
                     reinterpret_cast<sockaddr*>(&sink.to), sizeof sink.to);
      fig.packets += 1;
    }
    fig.bits += static_cast<double>(frame.size()) * 8;
  }
  fig.report(state);
}
BENCHMARK(BM_PlainSendto)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
