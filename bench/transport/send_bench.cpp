// The media sender's pacing and cost on loopback. All figures come from one run of this program.
//
// BM_PacedFrame/<how>: one 60 kB frame per iteration, fifty 1200-byte RTP packets handed over at
//   once, paced at 25 Mbit/s (a 384 us slot per packet, counted from the hand-over) to a UDP socket
//   on 127.0.0.1 that is read after each frame; the kernel's receive time stamps of that socket
//   give the figures. <how> is
//     sender            the media sender's pacer driven by run_until in 5 ms slices, as the media
//                       thread drives it (no WebRTC packetising or SRTP: those are in
//                       BM_SenderWriteTrack);
//     sendto_each_slot  a plain loop that sleeps to every packet's slot (clock_nanosleep, absolute)
//                       and sends it with sendto: the spacing a precise wait per packet gives here;
//     sendmmsg_1ms      a plain loop with the sender's wake rule (sleep to the next slot, but at
//                       least 1 ms) that sends every due packet with one sendmmsg.
//   Counters: frame_ms, hand-over to the last packet received (mean over frames; the last slot
//   starts 18.82 ms after the hand-over, and at 25 Mbit/s the frame occupies 19.2 ms);
//   frame_max_ms; Mbit_per_s, the bits of packets 1..49 over the time from the first packet to
//   the last, summed over frames (25 when paced exactly); gap_mean_us, gap_p50_us, gap_p90_us,
//   gap_max_us over the 49 gaps between consecutive packets of each frame (384 when paced
//   exactly); wakes_per_frame, the sending thread's voluntary context switches (sleeps) per frame;
//   cpu_us_per_frame, that thread's CPU time per frame. The sender's figures include the rest of
//   the 5 ms slice in which the last packet leaves (one more sleep); the loops end at once.
//
// BM_SenderWriteTrack: the whole send path of a VP8 frame of 60,000 random bytes written to a
//   sender connected to the test room (packetising, SRTP, pacing, one sendto per packet), driven
//   in 5 ms slices until the pacer is empty. Counters: packets_per_frame; wakes_per_frame and
//   cpu_us_per_frame as above (this thread only; the room receives and tries to decode on its own
//   threads), cpu_us_per_packet. Its wall time per frame includes the rest of the last slice.
//
// BM_SendtoFrame: the reference for BM_SenderWriteTrack: the same number of datagrams of the
//   same size sent with plain sendto on a socket opened as the media socket is, to the same kind of
//   receiver; cpu_us_per_frame and cpu_us_per_packet count the sends only (the receiver is read on
//   this thread between frames, uncounted).
//
// BM_IdleSender/<peer>: run_until in 5 ms slices with nothing to send, as the media thread idles;
//   peer 0: a sender with no room (no stack timers due), 1: connected to the test room (ICE
//   consent and RTCP timers run). Counters: wakes_per_s (voluntary context switches of the
//   thread), cpu_pct (thread CPU over wall time), slice_ms (mean wall length of a slice).
//
// BM_PacerOfferPop: the pacer alone, on a manual clock: one frame's fifty 1200-byte video packets
//   and five retransmissions queued (their buffers moved in, not copied), then taken out slot by
//   slot and their buffers used again. The time per iteration is the classing, queueing and slot
//   arithmetic for those 55 packets.
//
// BM_AcceptAnswer: applying the test room's answer to a fresh sender (one video line, VP8): reading
//   the answer, the codec choice and the stack's negotiation. Creating the sender is not timed.
//
// BM_Wait/<how>/<us>: how long one wait of <us> microseconds on an idle UDP socket really lasts,
//   with a receive time-out (SO_RCVTIMEO, how the loop once waited; rounded to scheduler ticks)
//   and with ppoll (how it waits now). The time per iteration is the wait's real length.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/transport/media_socket.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

namespace {

using namespace std::chrono_literals;
using quorvelin::transport::VideoCodec;
using quorvelin::transport::send::Sender;
using quorvelin::transport::send::SenderProbe;
using quorvelin::transport::send::SendEvent;
using Steady = std::chrono::steady_clock;
namespace qm = quorvelin::test_room::media;
namespace rtc = quorvelin::rtc;

constexpr std::size_t kFrameBytes = 60000;
constexpr std::size_t kDatagram = 1200;
constexpr int kPackets = static_cast<int>(kFrameBytes / kDatagram);
constexpr double kRate = 25e6;
constexpr auto kSlot = std::chrono::nanoseconds(static_cast<long long>(kDatagram * 8 / kRate * 1e9));  // 384 us

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

std::chrono::nanoseconds realtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A UDP socket on loopback that records when the kernel received each datagram (CLOCK_REALTIME).
struct Receiver {
  quorvelin::base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in to{};
  rtc::SocketAddr address;
  Receiver() {
    int on = 1, size = 4194304;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&to), &len);
    address = *rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&to));
  }
  // The arrival times of everything queued, without waiting.
  std::vector<std::chrono::nanoseconds> take() {
    std::vector<std::chrono::nanoseconds> at;
    for (;;) {
      std::uint8_t data[2000];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd.get(), &msg, MSG_DONTWAIT) < 0) return at;
      std::chrono::nanoseconds t{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          t = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      at.push_back(t);
    }
  }
};

// Fifty 1200-byte RTP packets of payload type 96 (the sender paces them as video).
std::vector<std::vector<std::uint8_t>> frame_packets() {
  std::vector<std::vector<std::uint8_t>> packets(kPackets, std::vector<std::uint8_t>(kDatagram));
  std::mt19937 rng(7);
  for (int i = 0; i < kPackets; ++i) {
    for (auto& b : packets[i]) b = static_cast<std::uint8_t>(rng());
    packets[i][0] = 0x80;
    packets[i][1] = 96;
  }
  return packets;
}

// Collects the arrivals of each frame and turns them into the counters.
struct PacingFigures {
  std::vector<double> frame_ms, gaps_us;
  double span_s = 0, span_bits = 0;
  long lost = 0;
  long switches_start = voluntary_switches();
  double cpu_start = thread_cpu_seconds();

  void frame(std::chrono::nanoseconds handed, const std::vector<std::chrono::nanoseconds>& at) {
    if (at.size() != static_cast<std::size_t>(kPackets)) {
      lost += kPackets - static_cast<long>(at.size());
      return;
    }
    frame_ms.push_back(std::chrono::duration<double, std::milli>(at.back() - handed).count());
    for (std::size_t i = 1; i < at.size(); ++i)
      gaps_us.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
    span_s += std::chrono::duration<double>(at.back() - at.front()).count();
    span_bits += static_cast<double>((kPackets - 1) * kDatagram * 8);
  }
  void report(benchmark::State& state) {
    double frames = static_cast<double>(state.iterations());
    state.counters["wakes_per_frame"] = static_cast<double>(voluntary_switches() - switches_start) / frames;
    state.counters["cpu_us_per_frame"] = (thread_cpu_seconds() - cpu_start) * 1e6 / frames;
    if (lost) return state.SkipWithError("packets missing at the receiver");
    if (frame_ms.empty()) return;
    auto pct = [](std::vector<double> v, double p) {
      std::sort(v.begin(), v.end());
      return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    double sum = 0;
    for (double g : gaps_us) sum += g;
    double fsum = 0;
    for (double f : frame_ms) fsum += f;
    state.counters["frame_ms"] = fsum / static_cast<double>(frame_ms.size());
    state.counters["frame_max_ms"] = pct(frame_ms, 1.0);
    state.counters["Mbit_per_s"] = span_bits / span_s / 1e6;
    state.counters["gap_mean_us"] = sum / static_cast<double>(gaps_us.size());
    state.counters["gap_p50_us"] = pct(gaps_us, 0.5);
    state.counters["gap_p90_us"] = pct(gaps_us, 0.9);
    state.counters["gap_max_us"] = pct(gaps_us, 1.0);
  }
};

void BM_PacedFrame_Sender(benchmark::State& state) {
  auto sender = Sender::with_media(rtc::IpAddr::v4(127, 0, 0, 1), std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
  if (!sender) return state.SkipWithError(sender.error().to_string().c_str());
  Receiver rx;
  auto packets = frame_packets();
  std::vector<SendEvent> events;
  PacingFigures fig;
  for (auto _ : state) {
    auto handed = realtime();
    for (const auto& p : packets)
      if (SenderProbe::pacer(*sender).enqueue(p, rtc::TransmitKind::Video, rx.address,
                                              quorvelin::base::SteadyClock::instance().now()))
        return state.SkipWithError("not paced");
    while (!SenderProbe::pacer(*sender).empty())
      if (!sender->run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events))
        return state.SkipWithError("run_until");
    fig.frame(handed, rx.take());
  }
  fig.report(state);
}
BENCHMARK(BM_PacedFrame_Sender)->Name("BM_PacedFrame/sender")->Unit(benchmark::kMillisecond)->UseRealTime();

void sleep_until(Steady::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void BM_PacedFrame_SendtoEachSlot(benchmark::State& state) {
  Receiver rx;
  const quorvelin::base::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto packets = frame_packets();
  PacingFigures fig;
  for (auto _ : state) {
    auto handed = realtime();
    auto slot = Steady::now();
    for (const auto& p : packets) {
      sleep_until(slot);
      (void)::sendto(tx.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&rx.to), sizeof rx.to);
      slot += kSlot;
    }
    fig.frame(handed, rx.take());
  }
  fig.report(state);
}
BENCHMARK(BM_PacedFrame_SendtoEachSlot)
    ->Name("BM_PacedFrame/sendto_each_slot")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PacedFrame_Sendmmsg1ms(benchmark::State& state) {
  Receiver rx;
  const quorvelin::base::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto packets = frame_packets();
  std::vector<iovec> iov(kPackets);
  std::vector<mmsghdr> msgs(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    iov[i] = {packets[i].data(), packets[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &rx.to;
    msgs[i].msg_hdr.msg_namelen = sizeof rx.to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  PacingFigures fig;
  for (auto _ : state) {
    auto handed = realtime();
    auto first = Steady::now();
    for (int sent = 0; sent < kPackets;) {
      auto now = Steady::now();
      int due = std::min(kPackets, static_cast<int>((now - first) / kSlot) + 1);
      while (sent < due) {
        int r = ::sendmmsg(tx.get(), msgs.data() + sent, static_cast<unsigned>(due - sent), 0);
        if (r <= 0) return state.SkipWithError("sendmmsg");
        sent += r;
      }
      if (sent < kPackets) sleep_until(std::max(first + sent * kSlot, Steady::now() + 1ms));
    }
    fig.frame(handed, rx.take());
  }
  fig.report(state);
}
BENCHMARK(BM_PacedFrame_Sendmmsg1ms)->Name("BM_PacedFrame/sendmmsg_1ms")->Unit(benchmark::kMillisecond)->UseRealTime();

// A sender connected to the test room, or an error text.
struct Connected {
  std::unique_ptr<qm::MediaRoom> room = std::make_unique<qm::MediaRoom>(qm::MediaRoom::Options{});
  std::optional<Sender> sender;
  std::string error;
  Connected() {
    auto s = Sender::with_media(rtc::IpAddr::v4(127, 0, 0, 1), std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    sender.emplace(std::move(*s));
    auto answer = room->answer(sender->offer());
    if (!answer || !sender->accept_answer(*answer)) {
      error = "no answer";
      return;
    }
    std::vector<SendEvent> events;
    auto end = quorvelin::base::SteadyClock::instance().now() + 10s;
    while (!sender->connected() && quorvelin::base::SteadyClock::instance().now() < end)
      if (!sender->run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events)) break;
    if (!sender->connected()) error = "no media connection";
  }
};

void BM_SenderWriteTrack(benchmark::State& state) {
  Connected link;
  if (!link.error.empty()) return state.SkipWithError(link.error.c_str());
  Sender& sender = *link.sender;
  std::vector<std::uint8_t> frame(kFrameBytes);
  std::mt19937 rng(7);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  // Random bytes do not decode; the room's complaints about them are not wanted here.
  av_log_set_level(AV_LOG_QUIET);
  std::vector<SendEvent> events;
  std::uint64_t sent_before = sender.counters().packets_sent;
  long switches = voluntary_switches();
  double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    if (!sender.write_track(0, frame, false, std::chrono::system_clock::now())) return state.SkipWithError("write");
    while (!SenderProbe::pacer(sender).empty())
      if (!sender.run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events))
        return state.SkipWithError("run_until");
  }
  double frames = static_cast<double>(state.iterations());
  state.counters["packets_per_frame"] = static_cast<double>(sender.counters().packets_sent - sent_before) / frames;
  state.counters["wakes_per_frame"] = static_cast<double>(voluntary_switches() - switches) / frames;
  state.counters["cpu_us_per_frame"] = (thread_cpu_seconds() - cpu_start) * 1e6 / frames;
  state.counters["cpu_us_per_packet"] = state.counters["cpu_us_per_frame"] / state.counters["packets_per_frame"];
}
BENCHMARK(BM_SenderWriteTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference for BM_SenderWriteTrack: the frame's datagrams (fifty of 1200 bytes) sent with plain
// sendto on a socket opened as the sender opens its own, to the same kind of loopback receiver,
// read after each frame. Counters as there.
void BM_SendtoFrame(benchmark::State& state) {
  auto socket = quorvelin::transport::media_socket(rtc::SocketAddr{rtc::IpAddr::v4(127, 0, 0, 1), 0});
  if (!socket) return state.SkipWithError("media socket");
  Receiver rx;
  const auto packets = frame_packets();
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    for (const auto& p : packets)
      (void)::sendto(socket->fd(), p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rx.to),
                     sizeof rx.to);
    cpu += thread_cpu_seconds() - start;
    // Reading is the receiver's work, not counted.
    benchmark::DoNotOptimize(rx.take());
  }
  double frames = static_cast<double>(state.iterations());
  state.counters["packets_per_frame"] = static_cast<double>(packets.size());
  state.counters["cpu_us_per_frame"] = cpu * 1e6 / frames;
  state.counters["cpu_us_per_packet"] = state.counters["cpu_us_per_frame"] / state.counters["packets_per_frame"];
}
BENCHMARK(BM_SendtoFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleSender(benchmark::State& state) {
  std::optional<Connected> link;
  std::optional<Sender> alone;
  Sender* sender = nullptr;
  if (state.range(0) == 1) {
    link.emplace();
    if (!link->error.empty()) return state.SkipWithError(link->error.c_str());
    sender = &*link->sender;
  } else {
    auto s = Sender::with_media(rtc::IpAddr::v4(127, 0, 0, 1), std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
    if (!s) return state.SkipWithError(s.error().to_string().c_str());
    alone.emplace(std::move(*s));
    sender = &*alone;
  }
  std::vector<SendEvent> events;
  long switches = voluntary_switches();
  double cpu = thread_cpu_seconds();
  auto start = quorvelin::base::SteadyClock::instance().now();
  for (auto _ : state)
    if (!sender->run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events))
      return state.SkipWithError("run_until");
  double wall = std::chrono::duration<double>(quorvelin::base::SteadyClock::instance().now() - start).count();
  state.counters["wakes_per_s"] = static_cast<double>(voluntary_switches() - switches) / wall;
  state.counters["cpu_pct"] = (thread_cpu_seconds() - cpu) / wall * 100;
  state.counters["slice_ms"] = wall * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleSender)->ArgName("peer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacerOfferPop(benchmark::State& state) {
  namespace pacer = quorvelin::transport::pacer;
  auto now = quorvelin::base::SteadyClock::instance().now();
  pacer::Pacer p(now);
  auto packets = frame_packets();
  auto resent = std::vector<std::vector<std::uint8_t>>(packets.begin(), packets.begin() + 5);
  for (auto& r : resent) r[1] = 97;
  const rtc::SocketAddr to{rtc::IpAddr::v4(127, 0, 0, 1), 9};
  std::size_t left = 0;
  std::vector<std::vector<std::uint8_t>> sent;
  sent.reserve(packets.size() + resent.size());
  for (auto _ : state) {
    for (auto& v : packets)
      if (p.enqueue(std::move(v), rtc::TransmitKind::Video, to, now)) return state.SkipWithError("not paced");
    for (auto& r : resent)
      if (p.enqueue(std::move(r), rtc::TransmitKind::Retransmission, to, now)) return state.SkipWithError("not paced");
    while (!p.empty()) {
      while (auto q = p.pop_due(now)) {
        left += q->bytes.size();
        sent.push_back(std::move(q->bytes));
      }
      now = p.next();
    }
    // The buffers go round again, as the stack's do (all are the same size).
    for (std::size_t i = 0; i < sent.size(); ++i)
      (i < packets.size() ? packets[i] : resent[i - packets.size()]) = std::move(sent[i]);
    sent.clear();
  }
  benchmark::DoNotOptimize(left);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size() + resent.size()));
}
BENCHMARK(BM_PacerOfferPop);

void BM_AcceptAnswer(benchmark::State& state) {
  const std::vector<VideoCodec> vp8{VideoCodec::Vp8};
  auto first = Sender::with_media(rtc::IpAddr::v4(127, 0, 0, 1), vp8, 1, false);
  if (!first) return state.SkipWithError(first.error().to_string().c_str());
  qm::MediaRoom room(qm::MediaRoom::Options{});
  // One answer serves every fresh sender: their offers differ only in credentials and fingerprint.
  auto answer = room.answer(first->offer());
  if (!answer) return state.SkipWithError(answer.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Sender::with_media(rtc::IpAddr::v4(127, 0, 0, 1), vp8, 1, false);
    if (!s) return state.SkipWithError(s.error().to_string().c_str());
    state.ResumeTiming();
    if (!s->accept_answer(*answer)) return state.SkipWithError("answer refused");
  }
}
BENCHMARK(BM_AcceptAnswer)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_Wait(benchmark::State& state) {
  bool rcvtimeo = state.range(0) == 0;
  long us = state.range(1);
  const quorvelin::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::uint8_t buffer[2000];
  for (auto _ : state) {
    if (rcvtimeo) {
      timeval tv{0, us};
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      benchmark::DoNotOptimize(::recv(fd.get(), buffer, sizeof buffer, 0));
    } else {
      timespec ts{0, us * 1000};
      pollfd p{fd.get(), POLLIN, 0};
      benchmark::DoNotOptimize(::ppoll(&p, 1, &ts, nullptr));
    }
  }
  state.SetLabel(rcvtimeo ? "SO_RCVTIMEO" : "ppoll");
}
BENCHMARK(BM_Wait)
    ->ArgNames({"ppoll", "us"})
    ->ArgsProduct({{0, 1}, {384, 1000, 5000}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
