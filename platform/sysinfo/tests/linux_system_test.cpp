// The Linux reader over small /proc and /sys trees, plus a few readings of this machine.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/sysinfo/sysinfo.h"

namespace quorvelin::sysinfo {
namespace {

namespace fs = std::filesystem;

// A scratch directory that goes away with the test, also when the test fails.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "quorvelin-sysinfo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  fs::path proc() const { return root_ / "proc"; }
  fs::path sys() const { return root_ / "sys"; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// A /proc/<pid>/stat line as the kernel writes it, with utime and stime in fields 14 and 15.
std::string stat_line(int pid, const std::string& comm, const std::string& utime, const std::string& stime) {
  return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 512 0 3 0 " + utime + " " + stime +
         " 0 0 20 0 4 0 1732 23715840 1023 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(LinuxSystem, ProcessCpuTimeFromStat) {
  // The kernel reports these fields in USER_HZ, which is 100 on every Linux build.
  ASSERT_EQ(sysconf(_SC_CLK_TCK), 100);
  struct Case {
    const char* name;
    std::optional<std::string> stat;  // none: no such process
    std::optional<uint64_t> ms;
  };
  const Case cases[] = {
      {"plain", stat_line(41, "quorvelin", "250", "150"), 4000},
      {"odd ticks", stat_line(41, "quorvelin", "1", "2"), 30},
      // A command name may hold spaces and ')' and digits; only the last ')' ends it.
      {"tricky name", stat_line(41, "a) 7 8 9 (b c) 5", "250", "150"), 4000},
      {"no process", std::nullopt, std::nullopt},
      {"cut short", "41 (quorvelin) S 1 1 1 0 -1 4194560 512 0 3 0 250\n", std::nullopt},
      {"not a number", stat_line(41, "quorvelin", "25x", "150"), std::nullopt},
      {"no name", "41 quorvelin S 1 1 1 0 -1 4194560 512 0 3 0 250 150 0 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    if (c.stat) tree.write("proc/41/stat", *c.stat);
    auto reader = system_at(tree.proc(), tree.sys());
    reader->refresh_process(41);
    EXPECT_EQ(reader->process_cpu_ms(41), c.ms);
  }
}

TEST(LinuxSystem, RefreshReadsOnlyTheProcessAsked) {
  TempTree tree;
  tree.write("proc/41/stat", stat_line(41, "one", "100", "0"));
  tree.write("proc/42/stat", stat_line(42, "two", "200", "0"));
  auto reader = system_at(tree.proc(), tree.sys());
  EXPECT_EQ(reader->process_cpu_ms(41), std::nullopt) << "nothing is read before a refresh";

  reader->refresh_process(41);
  EXPECT_EQ(reader->process_cpu_ms(41), 1000u);
  EXPECT_EQ(reader->process_cpu_ms(42), std::nullopt);

  reader->refresh_process(42);
  tree.write("proc/41/stat", stat_line(41, "one", "300", "0"));
  EXPECT_EQ(reader->process_cpu_ms(41), 1000u) << "a figure changes only with its own refresh";
  reader->refresh_process(41);
  EXPECT_EQ(reader->process_cpu_ms(41), 3000u);

  // A process that has gone is no longer listed; the other keeps its figure.
  fs::remove_all(tree.proc() / "41");
  reader->refresh_process(41);
  EXPECT_EQ(reader->process_cpu_ms(41), std::nullopt);
  EXPECT_EQ(reader->process_cpu_ms(42), 2000u);
}

TEST(LinuxSystem, GlobalCpuBetweenTheLastTwoSamples) {
  // Columns: user nice system idle iowait irq softirq steal guest guest_nice.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> samples;  // none: /proc/stat missing at that refresh
    float pct;
  };
  const Case cases[] = {
      {"one sample", {"cpu  100 0 100 800 0 0 0 0 0 0\n"}, 0},
      {"quarter busy",
       {"cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n", "cpu  150 10 140 1100 0 0 0 0 0 0\ncpu0 1 2 3 4\n"},
       25},
      {"irq softirq steal are busy, iowait idle",
       {"cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  0 0 0 100 100 50 25 25 0 0\n"},
       100.0f * 100 / 300},
      // Guest time is already counted in user time.
      {"guest not twice", {"cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  100 0 0 100 0 0 0 0 100 0\n"}, 50},
      {"last two only",
       {"cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  100 0 0 0 0 0 0 0 0 0\n", "cpu  100 0 0 100 0 0 0 0 0 0\n"},
       0},
      {"nothing moved", {"cpu  5 0 5 90 0 0 0 0 0 0\n", "cpu  5 0 5 90 0 0 0 0 0 0\n"}, 0},
      // iowait may step back on Linux; the idle time seen is then none, not a wrapped-around
      // count or a negative one.
      {"iowait steps back", {"cpu  0 0 0 100 50 0 0 0 0 0\n", "cpu  100 0 0 120 0 0 0 0 0 0\n"}, 100},
      {"old kernel, four columns", {"cpu 0 0 0 0\n", "cpu 30 0 30 140\n"}, 30},
      // A sample that cannot be read leaves no figure, rather than the one before it.
      {"file gone", {"cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  100 0 0 100 0 0 0 0 0 0\n", std::nullopt}, 0},
      {"garbage", {"cpu  0 0 0 0 0 0 0 0 0 0\n", "cpu  100 0 0 100 0 0 0 0 0 0\n", "intr 5 6 7 8 9\n"}, 0},
      {"back after a gap",
       {"cpu  0 0 0 0 0 0 0 0 0 0\n", std::nullopt, "cpu  100 0 0 100 0 0 0 0 0 0\n", "cpu  150 0 0 250 0 0 0 0 0 0\n"},
       25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto reader = system_at(tree.proc(), tree.sys());
    EXPECT_EQ(reader->global_cpu_pct(), 0.0f);
    for (const auto& sample : c.samples) {
      if (sample) tree.write("proc/stat", *sample);
      else fs::remove(tree.proc() / "stat");
      reader->refresh_cpu();
    }
    EXPECT_NEAR(reader->global_cpu_pct(), c.pct, 1e-4);
  }
}

TEST(LinuxSystem, PhysicalCoresFromTopology) {
  struct Cpu {
    const char* dir;
    const char* package;  // nullptr: no topology (an offline CPU)
    const char* core;
  };
  struct Case {
    const char* name;
    std::vector<Cpu> cpus;
    std::optional<uint32_t> cores;
  };
  const Case cases[] = {
      {"one per core", {{"cpu0", "0", "0"}, {"cpu1", "0", "1"}, {"cpu2", "0", "2"}}, 3},
      {"hyper-threaded siblings once",
       {{"cpu0", "0", "0"}, {"cpu1", "0", "1"}, {"cpu2", "0", "0"}, {"cpu3", "0", "1"}},
       2},
      {"two packages, same core ids",
       {{"cpu0", "0", "0"}, {"cpu1", "0", "1"}, {"cpu2", "1", "0"}, {"cpu3", "1", "1"}},
       4},
      {"core ids with gaps", {{"cpu0", "0", "0"}, {"cpu1", "0", "4"}, {"cpu12", "0", "9"}}, 3},
      {"offline cpu skipped", {{"cpu0", "0", "0"}, {"cpu1", nullptr, nullptr}}, 1},
      {"no topology at all", {{"cpu0", nullptr, nullptr}, {"cpu1", nullptr, nullptr}}, std::nullopt},
      {"no cpus", {}, std::nullopt},
      // cpufreq, cpuidle and the like sit next to the CPUs and are not CPUs.
      {"other entries ignored", {{"cpu0", "0", "0"}, {"cpufreq", "0", "1"}, {"cpu", "0", "2"}}, 1},
      {"unreadable id skipped", {{"cpu0", "0", "0"}, {"cpu1", "0", "x"}}, 1},
      {"package -1", {{"cpu0", "-1", "0"}, {"cpu1", "-1", "1"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    fs::create_directories(tree.sys() / "devices/system/cpu");
    for (const auto& cpu : c.cpus) {
      fs::path dir = fs::path("sys/devices/system/cpu") / cpu.dir;
      fs::create_directories(tree.root() / dir);
      if (cpu.package) {
        tree.write(dir / "topology/physical_package_id", std::string(cpu.package) + "\n");
        tree.write(dir / "topology/core_id", std::string(cpu.core) + "\n");
        tree.write(dir / "topology/thread_siblings_list", "0\n");
      }
    }
    EXPECT_EQ(system_at(tree.proc(), tree.sys())->physical_cores(), c.cores);
  }
  TempTree empty;
  EXPECT_EQ(system_at(empty.proc(), empty.sys())->physical_cores(), std::nullopt) << "no /sys tree";
}

uint64_t rusage_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Spins until the kernel's own accounting shows `ms` more CPU time for this process.
void burn_cpu_ms(uint64_t ms) {
  uint64_t until = rusage_cpu_ms() + ms;
  volatile uint64_t sink = 0;
  while (rusage_cpu_ms() < until)
    for (int i = 0; i < 10000; ++i) sink = sink + i;
}

TEST(LinuxSystem, ThisMachine) {
  int self = getpid();
  auto reader = system();
  // The CPU time read grows by what getrusage saw between the two readings, to a few ms.
  uint64_t r0 = rusage_cpu_ms();
  reader->refresh_process(self);
  auto before = reader->process_cpu_ms(self);
  uint64_t r1 = rusage_cpu_ms();
  ASSERT_TRUE(before.has_value());
  reader->refresh_cpu();
  burn_cpu_ms(50);
  uint64_t r2 = rusage_cpu_ms();
  reader->refresh_process(self);
  auto after = reader->process_cpu_ms(self);
  uint64_t r3 = rusage_cpu_ms();
  ASSERT_TRUE(after.has_value());
  ASSERT_GE(*after, *before);
  EXPECT_GE(*after - *before + 5, r2 - r1);
  EXPECT_LE(*after - *before, r3 - r0 + 5);
  reader->refresh_cpu();
  EXPECT_GE(reader->global_cpu_pct(), 0.0f);
  EXPECT_LE(reader->global_cpu_pct(), 100.0f);

  // Our own process read the way every other process is read, against getrusage.
  auto from_proc = system_at("/proc", "/sys");
  uint64_t low = rusage_cpu_ms();
  from_proc->refresh_process(self);
  uint64_t high = rusage_cpu_ms();
  ASSERT_TRUE(from_proc->process_cpu_ms(self).has_value());
  // /proc rounds to clock ticks of 10 ms.
  EXPECT_GE(*from_proc->process_cpu_ms(self) + 20, low);
  EXPECT_LE(*from_proc->process_cpu_ms(self), high + 20);

  auto cores = reader->physical_cores();
  ASSERT_TRUE(cores.has_value());
  EXPECT_GE(*cores, 1u);
  EXPECT_LE(*cores, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace quorvelin::sysinfo
