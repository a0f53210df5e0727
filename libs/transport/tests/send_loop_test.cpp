// The sender's socket loop on the real clock and a real loopback socket: how long a turn sleeps
// and how a paced frame reaches the wire. Wall time is asserted only as a lower bound, which load
// cannot break; how long the thread slept is taken from the kernel's scheduler statistics, which
// leave out the time it waited for a CPU, so a busy machine does not pass for a coarse wait. The
// figures themselves are in bench/transport.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <vector>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

namespace quorvelin::transport {
namespace {

using namespace std::chrono_literals;
using send::Sender;
using send::SenderProbe;
using send::SendEvent;

const IpAddr kLoopback = IpAddr::v4(127, 0, 0, 1);

std::expected<Sender, Error> idle_sender() {
  return Sender::with_media(kLoopback, std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
}

// Time this thread spent asleep over a stretch: wall time less the time it ran (its CPU clock)
// and the time it sat runnable waiting for a CPU (the run delay in /proc/thread-self/schedstat);
// with the number of times it went to sleep (voluntary context switches).
class SleepMeter {
 public:
  SleepMeter()
      : wall_(base::SteadyClock::instance().now()),
        ran_(cpu()),
        waited_(run_delay()),
        switches_(voluntary_switches()) {}
  static bool available() { return run_delay().has_value(); }
  base::Duration asleep() const {
    auto waited = *run_delay() - *waited_;
    auto ran = cpu() - ran_;
    return (base::SteadyClock::instance().now() - wall_) - ran - waited;
  }
  long sleeps() const { return voluntary_switches() - switches_; }

 private:
  static std::chrono::nanoseconds cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  static std::optional<std::chrono::nanoseconds> run_delay() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long ran = 0, waited = 0;
    if (!(in >> ran >> waited)) return std::nullopt;
    return std::chrono::nanoseconds(waited);
  }
  static long voluntary_switches() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
  }
  base::Instant wall_;
  std::chrono::nanoseconds ran_;
  std::optional<std::chrono::nanoseconds> waited_;
  long switches_;
};

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(SendLoop, IdleTurnSleepsUntilTheDeadlineNotUntilASchedulerTick) {
  auto sender = idle_sender();
  ASSERT_TRUE(sender) << sender.error().to_string();
  Sender& s = *sender;
  struct Case {
    base::Duration deadline_in;  // from the call; negative: already passed
    base::Duration least;        // the deadline, or the 1 ms a turn always lasts
  } cases[] = {{-1s, 1ms}, {0ms, 1ms}, {1ms, 1ms}, {3ms, 3ms}};
  std::vector<SendEvent> events;
  for (const auto& c : cases) {
    std::vector<base::Duration> asleep;
    for (int i = 0; i < 9; ++i) {
      SleepMeter meter;
      auto t0 = base::SteadyClock::instance().now();
      ASSERT_TRUE(s.run_until(t0 + c.deadline_in, events));
      ASSERT_GE(base::SteadyClock::instance().now() - t0, c.least);
      if (SleepMeter::available()) asleep.push_back(meter.asleep());
    }
    // A receive time-out rounded up to scheduler ticks slept 7 to 11 ms here.
    if (!asleep.empty()) {
      EXPECT_LT(median(asleep), c.least + 2ms) << "asleep " << ms(median(asleep)) << " ms (median)";
    }
  }
  EXPECT_TRUE(events.empty());
  // The wait is not left behind on the socket, which stays blocking.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(SenderProbe::socket_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  EXPECT_EQ(::fcntl(SenderProbe::socket_fd(s), F_GETFL) & O_NONBLOCK, 0);
  if (!SleepMeter::available()) GTEST_SKIP() << "no /proc/thread-self/schedstat: sleep lengths not checked";
}

// A UDP socket on loopback that records when the kernel received each datagram.
struct Receiver {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  SocketAddr address{kLoopback, 0};
  Receiver() {
    int on = 1, size = 4194304;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    sockaddr_storage ss{};
    socklen_t len = address.to_sockaddr(ss);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof ss;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    address = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  struct Arrival {
    std::uint8_t tag;
    std::chrono::nanoseconds at;  // CLOCK_REALTIME
  };
  // Everything queued, without waiting.
  std::vector<Arrival> take() {
    std::vector<Arrival> got;
    for (;;) {
      std::uint8_t data[2000];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd.get(), &msg, MSG_DONTWAIT);
      if (n < 0) return got;
      Arrival a{n > 2 ? data[2] : std::uint8_t{0}, {}};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          a.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      got.push_back(a);
    }
  }
};

std::chrono::nanoseconds realtime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(SendLoop, PacedFrameLeavesAFewPacketsPerTurnAtTheRate) {
  auto sender = idle_sender();
  ASSERT_TRUE(sender) << sender.error().to_string();
  Sender& s = *sender;
  Receiver rx;
  // A 60 kB frame as the stack would hand it over: fifty 1200-byte RTP packets at once.
  constexpr int kPackets = 50;
  auto handed = realtime();
  for (int i = 0; i < kPackets; ++i) {
    std::vector<std::uint8_t> p(1200, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<std::uint8_t>(i);
    ASSERT_FALSE(SenderProbe::pacer(s).enqueue(std::move(p), rtc::TransmitKind::Video, rx.address,
                                               base::SteadyClock::instance().now()));
  }
  std::vector<SendEvent> events;
  auto give_up = base::SteadyClock::instance().now() + 5s;
  SleepMeter meter;
  // As the media thread drives it: slices of 5 ms.
  while (!SenderProbe::pacer(s).empty() && base::SteadyClock::instance().now() < give_up)
    ASSERT_TRUE(s.run_until(base::SteadyClock::instance().now() + 5ms, events));
  base::Duration asleep = SleepMeter::available() ? meter.asleep() : base::Duration::zero();
  long sleeps = meter.sleeps();
  auto got = rx.take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets));
  EXPECT_EQ(s.counters().packets_sent, static_cast<std::uint64_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(got[i].tag, i);
  // Never faster than 25 Mbit/s: the last packet's slot is 49 x 384 us after the first.
  EXPECT_GE(got.back().at - handed, 18800us);
  // Packets that left in one turn, for the message below.
  std::string bursts;
  for (int i = 0, n = 1; i < kPackets; ++i, ++n)
    if (i + 1 == kPackets || got[i + 1].at - got[i].at >= 150us) {
      bursts += std::to_string(n) + " ";
      n = 0;
    }
  if (!SleepMeter::available()) GTEST_SKIP() << "no /proc/thread-self/schedstat: sleep lengths not checked";
  // Each turn sleeps until the next packet's slot, or the 1 ms a turn lasts at least (3.1 ms on average
  // was seen with three busy threads a core). A wait rounded up to a scheduler tick
  // slept about 8 ms a turn and let 20 or more packets go at once.
  ASSERT_GT(sleeps, 0);
  EXPECT_LT(asleep / sleeps, 5ms) << ms(asleep) << " ms asleep in " << sleeps << " turns; packets per turn: " << bursts;
}

}  // namespace
}  // namespace quorvelin::transport
