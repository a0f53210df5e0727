// The Linux reader: /proc/<pid>/stat (or the process CPU-time clock for ourselves), /proc/stat and
// /sys/devices/system/cpu/cpu<N>/topology.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelin/sysinfo/sysinfo.h"

namespace quorvelin::sysinfo {

System::~System() = default;

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
    if (i < s.size() && s[i] == '\n') break;
  }
  return words;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Clock ticks to milliseconds without overflowing on absurd tick counts.
uint64_t ticks_to_ms(uint64_t ticks, uint64_t hz) { return ticks / hz * 1000 + ticks % hz * 1000 / hz; }

// utime + stime of a /proc/<pid>/stat line, in clock ticks. The command name sits in parentheses
// and may itself hold spaces and parentheses, so the fields are counted from the last ')'.
std::optional<uint64_t> stat_cpu_ticks(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split_spaces(line.substr(close + 1));
  // fields[0] is the state (field 3 of the line); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  auto utime = parse_number<uint64_t>(fields[11]);
  auto stime = parse_number<uint64_t>(fields[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

struct CpuSample {
  uint64_t busy = 0;
  uint64_t idle = 0;
};

// The "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal guest guest_nice.
// Guest time is already inside user and nice, so it is not added again.
std::optional<CpuSample> parse_proc_stat(std::string_view text) {
  auto words = split_spaces(text);
  if (words.size() < 5 || words[0] != "cpu") return std::nullopt;
  uint64_t v[8] = {};
  size_t n = std::min<size_t>(words.size() - 1, 8);
  for (size_t i = 0; i < n; ++i) {
    auto value = parse_number<uint64_t>(words[i + 1]);
    if (!value) return std::nullopt;
    v[i] = *value;
  }
  CpuSample s;
  s.idle = v[3] + v[4];
  s.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  return s;
}

bool is_cpu_dir_name(std::string_view name) {
  if (name.size() < 4 || !name.starts_with("cpu")) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class LinuxSystem final : public System {
 public:
  LinuxSystem(std::filesystem::path proc_root, std::filesystem::path sys_root, bool own_clock)
      : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)), own_clock_(own_clock) {
    long hz = sysconf(_SC_CLK_TCK);
    hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  }

  void refresh_process(int pid) override {
    auto ms = read_process_ms(pid);
    if (ms) processes_[pid] = *ms;
    else processes_.erase(pid);
  }

  std::optional<uint64_t> process_cpu_ms(int pid) const override {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
  }

  void refresh_cpu() override {
    auto text = read_file(proc_root_ / "stat");
    std::optional<CpuSample> now = text ? parse_proc_stat(*text) : std::nullopt;
    pct_ = 0;
    if (now && last_) {
      // Single counters (iowait above all) can step backwards; such a step counts as no time.
      uint64_t busy = saturating_sub(now->busy, last_->busy);
      uint64_t idle = saturating_sub(now->idle, last_->idle);
      if (busy + idle > 0)
        pct_ = static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(busy + idle));
    }
    last_ = now;
  }

  float global_cpu_pct() const override { return pct_; }

  std::optional<uint32_t> physical_cores() const override {
    std::error_code ec;
    std::filesystem::directory_iterator it(sys_root_ / "devices/system/cpu", ec);
    if (ec) return std::nullopt;
    std::set<std::pair<int64_t, int64_t>> cores;
    for (const auto& entry : it) {
      if (!is_cpu_dir_name(entry.path().filename().native())) continue;
      // An offline CPU has no topology; it is simply not counted.
      auto package = read_file(entry.path() / "topology/physical_package_id");
      auto core = read_file(entry.path() / "topology/core_id");
      if (!package || !core) continue;
      auto p = parse_number<int64_t>(*package);
      auto c = parse_number<int64_t>(*core);
      if (p && c) cores.emplace(*p, *c);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<uint32_t>(cores.size());
  }

 private:
  std::optional<uint64_t> read_process_ms(int pid) const {
    if (own_clock_ && pid == getpid()) {
      timespec ts{};
      if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
    }
    if (pid <= 0) return std::nullopt;
    auto text = read_file(proc_root_ / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    auto ticks = stat_cpu_ticks(*text);
    if (!ticks) return std::nullopt;
    return ticks_to_ms(*ticks, hz_);
  }

  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
  bool own_clock_;
  uint64_t hz_;
  std::map<int, uint64_t> processes_;
  std::optional<CpuSample> last_;
  float pct_ = 0;
};

}  // namespace

std::unique_ptr<System> system() { return std::make_unique<LinuxSystem>("/proc", "/sys", true); }

std::unique_ptr<System> system_at(std::filesystem::path proc_root, std::filesystem::path sys_root) {
  return std::make_unique<LinuxSystem>(std::move(proc_root), std::move(sys_root), false);
}

}  // namespace quorvelin::sysinfo
