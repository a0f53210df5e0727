// The recent-rooms file: where it lives, its exact bytes, what reads as empty, and that a crash or a
// full disk in the middle of a write never costs the list the user had.
#include "quorvelin/client_ui/saved.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A scratch folder as HOME (XDG_CONFIG_HOME unset) for each test; the environment and the working
// folder are put back and the folder removed afterwards, also when a test fails.
class SavedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvelin-saved.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* v = std::getenv(name)) old_env_[name] = v;
    set_env("HOME", (dir_ / "home").string());
    set_env("XDG_CONFIG_HOME", std::nullopt);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      auto it = old_env_.find(name);
      set_env(name, it == old_env_.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  fs::path file() const { return dir_ / "home" / ".config" / "Quorvelin" / "client.json"; }

  void put(const std::string& bytes) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::map<std::string, std::string> old_env_;
};

TEST_F(SavedFile, PathFollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/xdg", "/h", "/xdg/Quorvelin/client.json"},
      {"/xdg", std::nullopt, "/xdg/Quorvelin/client.json"},
      {"relative", "/h", "/h/.config/Quorvelin/client.json"},  // a relative XDG_CONFIG_HOME is ignored
      {"", "/h", "/h/.config/Quorvelin/client.json"},
      {std::nullopt, "/h", "/h/.config/Quorvelin/client.json"},
      {std::nullopt, "", ".config/Quorvelin/client.json"},  // empty HOME: under the working folder
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set_env("XDG_CONFIG_HOME", c.xdg);
    set_env("HOME", c.home);
    const auto got = saved_path();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path)
        << "XDG_CONFIG_HOME=" << c.xdg.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

TEST_F(SavedFile, FirstRoomCreatesFoldersAndExactBytes) {
  EXPECT_THAT(load_saved().recent_rooms, IsEmpty());
  remember_room("room.example:47800");
  EXPECT_EQ(read(file()), "{\n  \"recent_rooms\": [\n    \"room.example:47800\"\n  ]\n}");
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("room.example:47800"));
  // Nothing but the file is left in its folder.
  EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"});
}

TEST_F(SavedFile, MostRecentFirstAsciiCaseFoldedFiveKept) {
  for (const char* room : {"Room-A", "room-b", "Room-C"}) remember_room(room);
  // Third in the list, other ASCII case: moves to the front in the new spelling, length unchanged.
  remember_room("ROOM-a");
  EXPECT_EQ(read(file()), "{\n  \"recent_rooms\": [\n    \"ROOM-a\",\n    \"Room-C\",\n    \"room-b\"\n  ]\n}");

  for (const char* room : {"d", "e", "f"}) remember_room(room);
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("f", "e", "d", "ROOM-a", "Room-C"));  // room-b dropped

  // Only ASCII letters fold: É and é stay apart, and a fold must keep the byte length.
  remember_room("caf\xc3\xa9");
  remember_room("CAF\xc3\x89");
  remember_room("STRASSE");
  remember_room(
      "stra\xc3\x9f"
      "e");
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("stra\xc3\x9f"
                                                     "e",
                                                     "STRASSE", "CAF\xc3\x89", "caf\xc3\xa9", "f"));
  remember_room("CAF\xc3\xa9");  // equal to café once ASCII is folded
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("CAF\xc3\xa9",
                                                     "stra\xc3\x9f"
                                                     "e",
                                                     "STRASSE", "CAF\xc3\x89", "f"));
}

TEST_F(SavedFile, RoomTextsSurviveTheRoundTrip) {
  const std::string tricky = "a\"b\\c\td\x01\x7f\xc3\xa9\xe2\x80\xa8";
  remember_room(tricky);
  EXPECT_EQ(read(file()), "{\n  \"recent_rooms\": [\n    \"a\\\"b\\\\c\\td\\u0001\x7f\xc3\xa9\xe2\x80\xa8\"\n  ]\n}");
  EXPECT_EQ(nlohmann::json::parse(read(file()))["recent_rooms"][0].get<std::string>(), tricky);
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre(tricky));

  // A name that is not UTF-8 is repaired, and the rest of the list still reads back.
  remember_room(
      "bad\xff"
      "room");
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("bad\xef\xbf\xbd"
                                                     "room",
                                                     tricky));
  remember_room(
      "bad\xfe"
      "room");  // repairs to the same text, so it is the same room
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("bad\xef\xbf\xbd"
                                                     "room",
                                                     tricky));
}

TEST_F(SavedFile, MalformedFilesReadAsEmpty) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"recent_rooms": ["a", "b")",
      R"({"recent_rooms": "room"})",
      R"({"recent_rooms": ["a", 1]})",
      R"({"recent_rooms": ["a", null]})",
      R"({"recent_rooms": [["a"]]})",
      R"({"recent_rooms": {"0": "a"}})",
      R"({"recent_rooms": null})",
      R"({"recent_rooms": ["a"], "recent_rooms": ["b"]})",
      R"({"recent_rooms": ["a"]} x)",
      R"({"recent_rooms": ["a"]}{})",
      R"(["a"])",
      R"([["a"]])",
      R"("a")",
      "null",
      "{\"recent_rooms\": [\"a\xff\"]}",       // not UTF-8
      R"({"recent_rooms": ["\udc00"]})",       // a lone surrogate
      R"({'recent_rooms': ['a']})",
  };
  for (const auto& text : cases) {
    put(text);
    EXPECT_THAT(load_saved().recent_rooms, IsEmpty()) << text;
  }
  // The next write replaces a damaged file with a one-entry list.
  put(R"({"recent_rooms": "room"})");
  remember_room("r");
  EXPECT_EQ(read(file()), "{\n  \"recent_rooms\": [\n    \"r\"\n  ]\n}");
}

TEST_F(SavedFile, WellFormedFilesReadAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> rooms;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \n{ \"recent_rooms\" : [ ] }\n\t", {}},
      {R"({"other": {"recent_rooms": 1, "recent_rooms": [2]}, "recent_rooms": ["a", "b"], "x": [null, true, 1.5]})",
       {"a", "b"}},
      {R"({"recent_rooms": ["\u00e9", "\ud83d\ude00", "a\/b"]})", {"\xc3\xa9", "\xf0\x9f\x98\x80", "a/b"}},
      // Hand-edited: more than five and duplicates are taken as they are.
      {R"({"recent_rooms": ["a", "A", "b", "c", "d", "e", "f"]})", {"a", "A", "b", "c", "d", "e", "f"}},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(load_saved().recent_rooms, c.rooms) << c.text;
  }
  // The next write keeps the first five after the new room and drops every other key.
  put(R"({"theme": "dark", "recent_rooms": ["a", "A", "b", "c", "d", "e", "f"]})");
  remember_room("B");
  EXPECT_EQ(read(file()),
            "{\n  \"recent_rooms\": [\n    \"B\",\n    \"a\",\n    \"A\",\n    \"c\",\n    \"d\"\n  ]\n}");
}

TEST_F(SavedFile, WithoutHomeNothingIsReadOrWritten) {
  set_env("HOME", std::nullopt);
  fs::create_directories(dir_ / "cwd" / ".config" / "Quorvelin");
  std::ofstream(dir_ / "cwd" / ".config" / "Quorvelin" / "client.json") << R"({"recent_rooms": ["x"]})";
  fs::current_path(dir_ / "cwd");
  EXPECT_THAT(load_saved().recent_rooms, IsEmpty());
  remember_room("r");
  EXPECT_EQ(read(dir_ / "cwd" / ".config" / "Quorvelin" / "client.json"), R"({"recent_rooms": ["x"]})");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"cwd"}));
}

TEST_F(SavedFile, EmptyHomeMeansTheWorkingFolder) {
  set_env("HOME", "");
  fs::create_directories(dir_ / "cwd");
  fs::current_path(dir_ / "cwd");
  remember_room("r");
  EXPECT_EQ(read(dir_ / "cwd" / ".config" / "Quorvelin" / "client.json"),
            "{\n  \"recent_rooms\": [\n    \"r\"\n  ]\n}");
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("r"));
}

TEST_F(SavedFile, UnwritablePlacesAreSilent) {
  // The application folder's name taken by a file: no folder, no file, no complaint.
  fs::create_directories(file().parent_path().parent_path());
  std::ofstream(file().parent_path()) << "in the way";
  remember_room("r");
  EXPECT_THAT(load_saved().recent_rooms, IsEmpty());
  EXPECT_EQ(read(file().parent_path()), "in the way");

  // The file's name taken by a folder: unreadable, the write fails, no temporary file is left.
  fs::remove(file().parent_path());
  fs::create_directories(file());
  EXPECT_THAT(load_saved().recent_rooms, IsEmpty());
  remember_room("r");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"});
}

// Runs remember_room in a child process that may write at most `limit` bytes into any file, and
// returns the child's wait status.
int remember_in_child(const std::string& room, rlim_t limit, bool ignore_limit_signal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_limit_signal) ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    remember_room(room);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(SavedFile, KilledInTheMiddleOfTheWriteKeepsTheOldList) {
  for (const char* room : {"first.example", "second.example"}) remember_room(room);
  const std::string before = read(file());
  // The limit lets a few bytes of the new text out, then the kernel kills the writer with SIGXFSZ.
  const int status = remember_in_child("a-much-longer-room-name.example:47800", 24, false);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not killed at the write";
  EXPECT_EQ(read(file()), before);
  EXPECT_THAT(load_saved().recent_rooms, ElementsAre("second.example", "first.example"));
}

TEST_F(SavedFile, FullDiskKeepsTheOldListAndLeavesNoTemporaryFile) {
  for (const char* room : {"first.example", "second.example"}) remember_room(room);
  const std::string before = read(file());
  // With the signal ignored, writing past the limit fails with EFBIG, as a full disk fails a write.
  const int status = remember_in_child("a-much-longer-room-name.example:47800", 24, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"});
}

// What a child process running `body` came to: its exit code, or the signal that ended it. A
// watchdog ends a child that hangs (a read blocked on a FIFO) and a memory bound one that reads
// without end, so a fault shows as a failed case, not as a stuck or swapping test run.
std::string run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit mem{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &mem);
#endif
    // Nothing may unwind out of the child into the test runner, which would go on running the
    // rest of the tests a second time.
    int code = 98;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "killed by signal " + std::to_string(WTERMSIG(status));
}

// The rooms load_saved gives in a child, as the file text, or how the child ended.
std::string load_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit mem{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &mem);
#endif
    bool ok = false;
    try {
      const std::string text = saved_file_text(load_saved());
      ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

std::string rooms_text(std::vector<std::string> rooms) { return saved_file_text(Saved{std::move(rooms)}); }

const std::string kOneRoom = R"({"recent_rooms": ["kept.example"]})";

// A well-formed file of exactly `size` bytes: the record, then spaces.
std::string padded_to(size_t size) {
  std::string text = kOneRoom;
  text.resize(size, ' ');
  return text;
}

TEST_F(SavedFile, OnlyARegularFileOfBoundedSizeIsRead) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "real.json") << kOneRoom;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> rooms;
  };
  const Case cases[] = {
      {"a FIFO (opening it for reading would wait for a writer)",
       [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       {}},
      {"a link to /dev/zero (endless)", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, {}},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, {}},
      {"a link loop",
       [](const fs::path& f) {
         fs::create_symlink("loop", f);
         fs::create_symlink("client.json", f.parent_path() / "loop");
       },
       {}},
      {"a link to nothing", [](const fs::path& f) { fs::create_symlink("gone.json", f); }, {}},
      {"a well-formed file one byte over 1 MiB",
       [](const fs::path& f) { std::ofstream(f, std::ios::binary) << padded_to((1u << 20) + 1); },
       {}},
      {"a well-formed file of exactly 1 MiB",
       [](const fs::path& f) { std::ofstream(f, std::ios::binary) << padded_to(1u << 20); },
       {"kept.example"}},
      {"a relative link to a regular file",
       [](const fs::path& f) { fs::create_symlink("../../../elsewhere/real.json", f); },
       {"kept.example"}},
      {"a chain of two links",
       [&](const fs::path& f) {
         fs::create_symlink(elsewhere / "real.json", elsewhere / "hop");
         fs::create_symlink(elsewhere / "hop", f);
       },
       {"kept.example"}},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(file().parent_path(), ignored);
    fs::remove(elsewhere / "hop", ignored);
    fs::create_directories(file().parent_path());
    c.make(file());
    EXPECT_EQ(load_in_child(), rooms_text(c.rooms)) << c.what;
  }
}

TEST_F(SavedFile, AFileThatCannotBeReadIsLeftAsItIs) {
  // Each thing in place of the file reads as the empty list, and the next save leaves it alone:
  // only a missing or a malformed file may be replaced.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> still_there;
  };
  const auto is_link_to = [](const char* target) {
    return [target](const fs::path& f) { return fs::is_symlink(f) && fs::read_symlink(f) == target; };
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       [](const fs::path& f) { return fs::is_fifo(f); }},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, is_link_to("/dev/zero")},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); },
       [](const fs::path& f) { return fs::is_directory(f) && fs::is_empty(f); }},
      {"a link loop", [](const fs::path& f) { fs::create_symlink("client.json", f); }, is_link_to("client.json")},
      // A regular file whose reads fail with EIO: the reader's own memory at address 0.
      {"a file that gives an I/O error", [](const fs::path& f) { fs::create_symlink("/proc/self/mem", f); },
       is_link_to("/proc/self/mem")},
  };
  const auto dev_before = names_in("/dev");
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(file().parent_path(), ignored);
    fs::create_directories(file().parent_path());
    c.make(file());
    EXPECT_EQ(load_in_child(), rooms_text({})) << c.what;
    EXPECT_EQ(run_in_child([] {
                remember_room("new.example");
                return 0;
              }),
              "exit 0")
        << c.what;
    EXPECT_TRUE(c.still_there(file())) << c.what;
    EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"}) << c.what;
  }
  EXPECT_EQ(names_in("/dev"), dev_before);  // nothing was written beside /dev/zero

  // A malformed file, and one over the bound, are replaced.
  fs::remove(file());
  for (const std::string& text : {std::string(R"({"recent_rooms": "x"})"), padded_to((1u << 20) + 1)}) {
    put(text);
    remember_room("new.example");
    EXPECT_EQ(read(file()), rooms_text({"new.example"})) << text.size() << " bytes";
  }
}

// Makes the path down to the settings folder passable for the unprivileged user, and hands the
// folder and everything in it to that user.
void give_to_nobody(const fs::path& root, const fs::path& folder) {
  for (fs::path p = folder; p != root.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::directory_iterator(folder)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
}

// Runs `body` in a child as an unprivileged user, so that permission bits refuse what they say
// (root reads and writes past them). Here tests run as root: the child drops to uid 65534.
std::string as_unprivileged(const std::function<int()>& body) {
  return run_in_child([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    return body();
  });
}

TEST_F(SavedFile, AFileWithoutReadPermissionIsLeftAsItIs) {
  put(kOneRoom);
  fs::permissions(file(), fs::perms::owner_write);  // 0200: writable, not readable
  if (::geteuid() == 0) give_to_nobody(dir_, file().parent_path());
  EXPECT_EQ(as_unprivileged([] {
              if (!load_saved().recent_rooms.empty()) return 1;
              remember_room("new.example");
              return 0;
            }),
            "exit 0");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(file()), kOneRoom);
  EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"});
}

TEST_F(SavedFile, ALinkedFileIsWrittenWhereItLives) {
  // The link stays a link and the file it names gets the list; the temporary file is made beside
  // that file, and none is left in either folder.
  const fs::path store = dir_ / "dotfiles";
  fs::create_directories(store);
  fs::create_directories(file().parent_path());
  struct Case {
    const char* what;
    fs::path link_text;           // what client.json points to
    std::optional<fs::path> hop;  // a second link in store, pointing at real.json
  };
  const Case cases[] = {
      {"relative link", "../../../dotfiles/real.json", std::nullopt},
      {"absolute link", store / "real.json", std::nullopt},
      {"chain of two links", store / "hop", "real.json"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    for (const char* name : {"real.json", "hop"}) fs::remove(store / name, ignored);
    fs::remove(file(), ignored);
    std::ofstream(store / "real.json") << kOneRoom;
    if (c.hop) fs::create_symlink(*c.hop, store / "hop");
    fs::create_symlink(c.link_text, file());
    remember_room("new.example");
    EXPECT_TRUE(fs::is_symlink(file())) << c.what;
    EXPECT_EQ(fs::read_symlink(file()), c.link_text) << c.what;
    EXPECT_EQ(read(store / "real.json"), rooms_text({"new.example", "kept.example"})) << c.what;
    EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"}) << c.what;
    const std::set<std::string> in_store = c.hop ? std::set<std::string>{"hop", "real.json"}
                                                 : std::set<std::string>{"real.json"};
    EXPECT_EQ(names_in(store), in_store) << c.what;
  }
  // A link to a file not made yet: the file is made where the link points.
  fs::remove(store / "real.json");
  fs::remove(store / "hop");
  fs::remove(file());
  fs::create_symlink(store / "real.json", file());
  remember_room("first.example");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read(store / "real.json"), rooms_text({"first.example"}));
}

TEST_F(SavedFile, AReplacedFileKeepsItsModeAndOwner) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  for (const mode_t mode : {0444, 0400, 0600, 0640, 0664}) {
    put(kOneRoom);
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    remember_room("new.example");
    EXPECT_EQ(mode_of(file()), mode) << std::oct << mode;
    EXPECT_EQ(read(file()), rooms_text({"new.example", "kept.example"})) << std::oct << mode;
  }
  if (::geteuid() == 0) {  // only root can give a file away; a save by root must not take it back
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    remember_room("other.example");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(read(file()), rooms_text({"other.example", "new.example", "kept.example"}));
  }
}

TEST_F(SavedFile, StaleTemporaryFilesOfKilledSavesAreRemoved) {
  fs::create_directories(file().parent_path());
  const fs::path folder = file().parent_path();
  const pid_t gone = ::fork();  // a pid that is surely not running any more
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string g = std::to_string(gone), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;  // last written two hours ago
    bool removed;
  };
  const Case cases[] = {
      {".client.json." + g + ".0.tmp", false, true},       // its writer is gone
      {".client.json.1.4.tmp", true, true},                 // older than any save takes
      {".client.json.1.3.tmp", false, false},               // a live writer's, fresh
      {".client.json." + self + ".999.tmp", false, false},  // this process's own, fresh
      {".client.json.x.0.tmp", true, false},                // not a name a save makes
      {".client.json." + g + ".tmp", true, false},
      {".client.json." + g + ".0.tmp~", true, false},
      {".other.json." + g + ".0.tmp", true, false},
      {"client.json." + g + ".0.tmp", true, false},
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << R"({"recent_rooms": ["half"]})";
    if (c.old) {
      const timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
      ASSERT_EQ(::utimes((folder / c.name).c_str(), two_hours_ago), 0);
    }
  }
  // Only regular files are taken for leftovers.
  fs::create_directory(folder / (".client.json." + g + ".1.tmp"));
  fs::create_symlink("client.json", folder / (".client.json." + g + ".2.tmp"));
  remember_room("new.example");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder / (".client.json." + g + ".1.tmp")));
  EXPECT_TRUE(fs::is_symlink(folder / (".client.json." + g + ".2.tmp")));
  EXPECT_EQ(read(file()), rooms_text({"new.example"}));
}

// Runs `body` in a child in which the settings folder refuses new files while the files in
// `writable` stay writable, and gives how the child ended. The first way is the real one: a
// private mount namespace with the folder bound read-only and each writable file bound
// read-write on top, as a file mounted into a read-only container tree (needs CAP_SYS_ADMIN).
// Without it: root's child drops to uid 65534, which owns the writable files but not the folder;
// an ordinary user's folder is made 0555. `way` names the way taken; "exit 77" means none worked.
std::string with_folder_refusing(const fs::path& root, const fs::path& folder, const std::vector<fs::path>& writable,
                                 const std::function<int()>& body, std::string& way) {
  way = "read-only bind mount";
  std::string end = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    for (const auto& f : writable)
      if (::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
        return 77;
    return body();
  });
  if (end != "exit 77") return end;
  if (::geteuid() == 0) {
    way = "uid 65534 in a folder owned by root";
    for (fs::path p = folder; p != root.parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    for (const auto& f : writable)
      if (::chown(f.c_str(), 65534, 65534) != 0) return "chown failed";
    return as_unprivileged(body);
  }
  way = "folder mode 0555";
  std::vector<std::pair<fs::path, fs::perms>> modes;
  for (const auto& e : fs::directory_iterator(folder)) {
    modes.emplace_back(e.path(), fs::status(e.path()).permissions());
    if (std::find(writable.begin(), writable.end(), e.path()) == writable.end())
      fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
  }
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
  end = run_in_child(body);
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  for (const auto& [p, m] : modes) fs::permissions(p, m);
  return end;
}

TEST_F(SavedFile, AReadOnlyFolderStillGetsTheFileWrittenInPlace) {
  const std::vector<std::string> five = {"one.example", "two.example", "three.example", "four.example",
                                         "a-very-long-room-name-that-takes-many-bytes.example:47800"};
  struct Case {
    const char* what;
    std::string before;
    bool file_writable;
    std::optional<rlim_t> file_size_limit;  // lets the write stop short, as a full disk does
    std::string after;
  };
  const Case cases[] = {
      {"the new text is longer", kOneRoom, true, std::nullopt, rooms_text({"new.example", "kept.example"})},
      {"the new text is shorter (the dropped room was long)", rooms_text(five), true, std::nullopt,
       rooms_text({"new.example", "one.example", "two.example", "three.example", "four.example"})},
      {"the file is read-only too", kOneRoom, false, std::nullopt, kOneRoom},
      {"the disk fills in the middle of the write", kOneRoom, true, kOneRoom.size() + 8, kOneRoom},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(dir_ / "home", ignored);
    put(c.before);
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    std::vector<fs::path> writable;
    if (c.file_writable) writable.push_back(file());
    std::string way;
    const std::string end = with_folder_refusing(
        dir_, file().parent_path(), writable,
        [&] {
          // The folder must really refuse, or this case shows nothing.
          const int probe = ::open((file().parent_path() / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (probe >= 0) return 2;
          if (c.file_size_limit) {
            const rlimit lim{*c.file_size_limit, *c.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
          }
          remember_room("new.example");
          return 0;
        },
        way);
    if (end == "exit 77")
      GTEST_SKIP() << "no way to make a folder refuse new files here (no mount namespace, no uid change)";
    EXPECT_EQ(end, "exit 0") << c.what << " (" << way << ")";
    EXPECT_EQ(read(file()), c.after) << c.what << " (" << way << ")";
    EXPECT_EQ(fs::status(file()).permissions(), static_cast<fs::perms>(0644)) << c.what;
    EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"}) << c.what;
  }
}

TEST_F(SavedFile, AFileThatIsItselfAMountPointIsWrittenInPlace) {
  // A file mounted on its own (a container's single-file volume) cannot be renamed over.
  put(kOneRoom);
  const std::string end = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file().c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    remember_room("new.example");
    return 0;
  });
  if (end == "exit 77") GTEST_SKIP() << "mount namespaces are not allowed here";
  EXPECT_EQ(end, "exit 0");
  EXPECT_EQ(read(file()), rooms_text({"new.example", "kept.example"}));
  EXPECT_EQ(names_in(file().parent_path()), std::set<std::string>{"client.json"});
}

}  // namespace
}  // namespace quorvelin
