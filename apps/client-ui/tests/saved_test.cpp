// The recent-rooms file: where it lives, its exact bytes, what reads as empty, and that a crash or a
// full disk in the middle of a write never costs the list the user had.
#include "quorvelin/client_ui/saved.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace
}  // namespace quorvelin
