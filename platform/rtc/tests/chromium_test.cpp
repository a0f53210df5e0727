// Interop with a real browser: headless Chromium answers our offer and receives our VP8 and Opus.
// The test moves itself into a fresh network namespace that has only loopback, so the browser can
// gather nothing but 127.0.0.1 and no traffic can leave the machine. Chromium gets the offer inside
// a page written for it and reports its answer and its receive statistics on the console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "media_codecs.h"
#include "quorvelin/base/unique_fd.h"
#include "udp_session.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::UdpSession;

const char* kChromium = "/usr/bin/chromium";

bool enter_loopback_only_namespace(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot create a network namespace: ") + strerror(errno);
    return false;
  }
  const base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd && ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) why = "cannot bring loopback up in the new namespace";
  return ok;
}

// JSON string literal for embedding text in the page.
std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += std::string("\\") + c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

std::string unescape_js(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A folder the test owns; removed with everything in it when the test ends, passed or failed.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvelin-chromium.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "could not remove " << path_ << ": " << ec.message();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Headless Chromium in a process group of its own, with every folder it writes to (profile, HOME,
// caches, TMPDIR for its singleton and PulseAudio folders) inside `dir`. Chromium's helpers outlive
// the browser process for a while and keep writing, so the teardown ends the whole group and reaps
// every member before the folder may go.
class Browser {
 public:
  bool start(const std::filesystem::path& dir, const std::string& page) {
    std::error_code ec;
    std::filesystem::create_directories(dir / "tmp", ec);
    if (ec) return false;
    // Orphaned helpers are re-parented to this process, so it can reap them and knows when they are gone.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;

    // Everything the child needs is built before fork: only async-signal-safe calls follow it.
    std::vector<std::string> args{kChromium,
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--allow-loopback-in-peer-connection",
                                  "--use-fake-ui-for-media-stream",
                                  "--use-fake-device-for-media-stream",
                                  "--autoplay-policy=no-user-gesture-required",
                                  "--enable-logging=stderr",
                                  "--v=0",
                                  "--user-data-dir=" + (dir / "profile").string(),
                                  "file://" + page};
    const std::vector<std::pair<std::string, std::string>> own{{"HOME", dir.string()},
                                                               {"TMPDIR", (dir / "tmp").string()},
                                                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                               {"XDG_CACHE_HOME", (dir / "cache").string()}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& kv) {
        return entry.starts_with(kv.first) && entry.size() > kv.first.size() && entry[kv.first.size()] == '=';
      });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : own) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    base::UniqueFd out_read(out[0]), out_write(out[1]);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Should this test process die without its teardown, the browser goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setpgid(0, 0);
      dup2(out_write.get(), 1);
      dup2(out_write.get(), 2);
      execve(kChromium, argv.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so the group exists before the parent signals it
    out_write.reset();
    from_ = std::move(out_read);
    fcntl(from_.get(), F_SETFL, O_NONBLOCK);
    return true;
  }
  ~Browser() {
    if (pid_ > 0) end_group();
  }
  void poll() {
    char buf[8192];
    ssize_t n;
    while ((n = read(from_.get(), buf, sizeof buf)) > 0) log_.append(buf, static_cast<std::size_t>(n));
  }
  std::optional<std::string> answer() const {
    static const std::regex re("ANSWER-BEGIN\"(.*?)\"ANSWER-END");
    std::smatch m;
    if (!std::regex_search(log_, m, re)) return std::nullopt;
    return unescape_js(m[1].str());
  }
  // The last reported value of a counter ("STAT name value").
  long stat(const std::string& name) const {
    long value = 0;
    std::size_t pos = 0;
    std::string key = "STAT " + name + " ";
    while ((pos = log_.find(key, pos)) != std::string::npos) {
      pos += key.size();
      value = std::atol(log_.c_str() + pos);
    }
    return value;
  }
  const std::string& log() const { return log_; }

 private:
  // Asks the group to end, then kills what is left, and returns once every process Chromium started
  // has been reaped. Its crash handlers leave the group (a session of their own) but, with this process
  // as their subreaper, still come back here as children; this program starts no other processes, so
  // "no child left" means Chromium is gone.
  void end_group() {
    const pid_t group = pid_;
    auto reap_all_until = [](std::chrono::steady_clock::time_point deadline) {
      while (true) {
        pid_t reaped;
        while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10000);
      }
    };
    kill(-group, SIGTERM);
    if (reap_all_until(std::chrono::steady_clock::now() + 5s)) return;
    kill(-group, SIGKILL);
    for (pid_t child : children_of(getpid())) kill(child, SIGKILL);
    if (!reap_all_until(std::chrono::steady_clock::now() + 10s)) ADD_FAILURE() << "Chromium's processes did not end";
  }

  // The processes whose parent is `parent`, read from /proc.
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so read after the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      long ppid = 0;
      if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  pid_t pid_ = -1;
  base::UniqueFd from_;  // closed once the group has ended
  std::string log_;
};

const char* kPage =
    R"(<!doctype html><html><body><video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio><script>
const offer = OFFER;
const log = (s) => console.log(s);
(async () => {
  // Media permission makes the browser reveal its host candidates (here: loopback only).
  try { (await navigator.mediaDevices.getUserMedia({audio: true})).getTracks().forEach(t => t.stop()); } catch (e) { log('gum ' + e); }
  const pc = new RTCPeerConnection();
  // Received media is only decoded when something plays it.
  pc.ontrack = (e) => { document.getElementById(e.track.kind === 'video' ? 'v' : 'a').srcObject = new MediaStream([e.track]); };
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise(r => {
    if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 5000);
  });
  log('ANSWER-BEGIN' + JSON.stringify(pc.localDescription.sdp) + 'ANSWER-END');
  setInterval(async () => {
    (await pc.getStats()).forEach(s => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') log('STAT framesDecoded ' + (s.framesDecoded || 0) + ' ;STAT pliCount ' + (s.pliCount || 0) + ' ;STAT firCount ' + (s.firCount || 0));
      if (s.kind === 'audio') log('STAT audioPackets ' + (s.packetsReceived || 0) + ' ;STAT audioSamples ' + (s.totalSamplesReceived || 0));
    });
  }, 250);
})().catch(e => log('page error ' + e));
</script></body></html>)";

struct CodecCase {
  const char* name;
  const char* encoder;
  const char* fmtp;
};

class ChromiumInterop : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ChromiumInterop, DecodesOurVideoAndOpusAndAsksForTheKeyframeItMissed) {
  const CodecCase& c = GetParam();
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  std::string why;
  if (!enter_loopback_only_namespace(why)) GTEST_SKIP() << why;

  RtcConfig config = RtcConfig::standard();
  config.clear_codecs();
  config.add_video_codec(96, c.name, c.fmtp, 97);
  config.enable_opus(true);
  config.set_extension(5, kAbsCaptureTimeUri);
  auto us = UdpSession::open(config);
  ASSERT_TRUE(us);
  std::string vmid = us->rtc().add_media(MediaKind::Video, sdp::Direction::SendOnly);
  std::string amid = us->rtc().add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  auto offer = us->rtc().apply_changes();
  ASSERT_TRUE(offer);

  const ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::filesystem::path& dir = scratch.path();
  std::string page = std::regex_replace(std::string(kPage), std::regex("OFFER"), js_string(offer->first));
  std::ofstream(dir / "page.html") << page;

  {
    Browser browser;
    ASSERT_TRUE(browser.start(dir, (dir / "page.html").string()));
    ASSERT_TRUE(drive(
        us.get(), nullptr,
        [&] {
          browser.poll();
          return browser.answer().has_value();
        },
        30000ms))
        << "no answer from the browser:\n"
        << browser.log().substr(0, 4000);
    auto answer = sdp::parse(*browser.answer());
    ASSERT_TRUE(answer) << answer.error().to_string();
    auto accepted = us->rtc().accept_answer(std::move(offer->second), *answer);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    ASSERT_TRUE(drive(
        us.get(), nullptr, [&] { return us->rtc().connected(); }, 15000ms))
        << "no connection";

    std::uint8_t video_pt = 0, opus_pt = 0;
    for (const auto& p : us->rtc().payload_params()) {
      if (p.name == c.name && !video_pt) video_pt = p.pt;
      if (p.name == "opus" && !opus_pt) opus_pt = p.pt;
    }
    ASSERT_NE(video_pt, 0);
    ASSERT_NE(opus_pt, 0);
    auto encoder = testing::VideoEncoder::open(c.encoder, 320, 240);
    ASSERT_TRUE(encoder);
    testing::OpusPair opus;
    // The first keyframe is withheld: the browser can decode nothing until it asks for one.
    bool asked = false, key_sent = false;
    auto start = base::SteadyClock::instance().now();
    int frame = 0, packet = 0;
    auto done = [&] {
      browser.poll();
      for (auto& e : us->events)
        if (auto* k = std::get_if<KeyframeRequest>(&e); k && k->mid == vmid) asked = true;
      us->events.clear();
      return browser.stat("framesDecoded") >= 20 && browser.stat("audioSamples") > 0;
    };
    auto limit = start + 25s;
    while (!done() && base::SteadyClock::instance().now() < limit) {
      auto now = base::SteadyClock::instance().now();
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      if (elapsed >= frame * 33333) {
        bool force_key = frame == 0 || (asked && !key_sent);
        if (asked && !key_sent) key_sent = true;
        for (auto& f : encoder->encode(testing::test_picture(frame, 320, 240), force_key)) {
          if (frame == 0) continue;
          ASSERT_TRUE(us->rtc().writer(vmid)->write(video_pt, now, static_cast<std::uint32_t>(elapsed * 9 / 100),
                                                    f.data, {std::chrono::system_clock::now(), {}}));
        }
        ++frame;
      }
      if (elapsed >= packet * 20000) {
        ASSERT_TRUE(us->rtc().writer(amid)->write(opus_pt, now, static_cast<std::uint32_t>(packet * 960),
                                                  opus.encode_tone(packet)));
        ++packet;
      }
      us->drain();
      drive(
          us.get(), nullptr, [] { return false; }, 3ms);
    }
    EXPECT_TRUE(asked) << "the browser's keyframe request did not arrive";
    EXPECT_GE(browser.stat("framesDecoded"), 20) << browser.log().substr(0, 4000);
    EXPECT_GT(browser.stat("audioSamples"), 0) << "audio packets " << browser.stat("audioPackets");
    EXPECT_TRUE(us->errors.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ChromiumInterop,
    ::testing::Values(CodecCase{"VP8", "libvpx", ""},
                      CodecCase{"H264", "libx264",
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvelin::rtc
