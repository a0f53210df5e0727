// The recent-rooms file: any file text, read by load_saved, is compared with a second reading of
// the same text (a JSON document parse, then the file's rules applied to the document); then
// remember_room writes the list back and the file must read, as JSON and through load_saved, as the
// expected new list. Input: [room length][room][file text].
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../protocol/check.h"
#include "quorvelin/base/ascii.h"
#include "quorvelin/client_ui/saved.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for the settings file, removed at exit.
struct Home {
  fs::path folder;
  Home() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / "quorvelin-fuzz-saved-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
    folder = name;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    ::setenv("HOME", folder.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(instance().folder, ignored);
    });
  }
  static Home& instance() {
    static Home home;
    return home;
  }
};

// The rules: a JSON object; "recent_rooms", when present (once), an array of texts; anything else
// ignored. nullopt for a file that breaks them.
std::optional<std::vector<std::string>> second_reading(const std::string& text) {
  int rooms_keys = 0;
  const json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "recent_rooms") ++rooms_keys;
    return true;
  };
  const json doc = json::parse(text, count, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || rooms_keys > 1) return std::nullopt;
  std::vector<std::string> rooms;
  if (auto it = doc.find("recent_rooms"); it != doc.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& r : *it) {
      if (!r.is_string()) return std::nullopt;
      rooms.push_back(r.get<std::string>());
    }
  }
  return rooms;
}

bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t room_len = std::min<std::size_t>(data[0], size - 1);
  const std::string room(reinterpret_cast<const char*>(data + 1), room_len);
  const std::string text(reinterpret_cast<const char*>(data + 1 + room_len), size - 1 - room_len);
  // Settings files are small; a reader may refuse a large one.
  if (text.size() > 4096) return 0;

  Home::instance();
  const auto path = quorvelin::saved_path();
  FUZZ_CHECK(path.has_value());
  fs::create_directories(path->parent_path());
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  const auto expected = second_reading(text);
  const quorvelin::Saved loaded = quorvelin::load_saved();
  FUZZ_CHECK(loaded.recent_rooms == expected.value_or(std::vector<std::string>{}));

  // Write-back: the room in front, its ASCII-case equals out, five at most.
  quorvelin::remember_room(room);
  const std::string written = read_all(*path);
  const json doc = json::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object() && doc.size() == 1 && doc.contains("recent_rooms"));
  const auto rooms = second_reading(written);
  FUZZ_CHECK(rooms.has_value() && !rooms->empty() && rooms->size() <= 5);
  const std::string& first = rooms->front();
  // A room that is not UTF-8 is repaired before it is stored; one that is stays as given.
  FUZZ_CHECK(valid_utf8(first));
  if (valid_utf8(room)) FUZZ_CHECK(first == room);
  std::vector<std::string> want{first};
  for (const auto& r : loaded.recent_rooms)
    if (!quorvelin::base::ascii_iequals(r, first) && want.size() < 5) want.push_back(r);
  FUZZ_CHECK(*rooms == want);
  FUZZ_CHECK(quorvelin::load_saved().recent_rooms == want);
  // The written layout: one room a line between the fixed first and last lines, no final line feed.
  FUZZ_CHECK(written.starts_with("{\n  \"recent_rooms\": [\n"));
  FUZZ_CHECK(written.ends_with("\n  ]\n}"));
  FUZZ_CHECK(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')) == 3 + want.size());
  return 0;
}
