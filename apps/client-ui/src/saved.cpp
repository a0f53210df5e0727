#include "quorvelin/client_ui/saved.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvelin/base/unique_fd.h"
#include "quorvelin/client_ui/json_text.h"

namespace quorvelin {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeep = 5;

// Reads {"recent_rooms": [strings...], anything else ignored} and nothing looser: a top level that
// is not an object, a second "recent_rooms" key or a non-string room fails the whole read.
class SavedReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> rooms;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (in_rooms_) {
      rooms.push_back(std::move(s));
      return true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (expect_rooms_ || in_rooms_) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && k == "recent_rooms") {
      if (seen_rooms_) return false;
      seen_rooms_ = expect_rooms_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || in_rooms_) return false;
    if (expect_rooms_) {
      expect_rooms_ = false;
      in_rooms_ = true;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    in_rooms_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A plain value: fine inside an ignored key, wrong at the top or where the rooms belong.
  bool scalar() const { return depth_ > 0 && !expect_rooms_ && !in_rooms_; }

  int depth_ = 0;
  bool seen_rooms_ = false;
  bool expect_rooms_ = false;
  bool in_rooms_ = false;
};

std::optional<std::string> read_file(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the target, so a reader (or the
// next start after a crash) sees either the old file or the new one, whole.
void replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> serial{0};
  const fs::path folder = path.parent_path();
  fs::path temp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), serial++);
    // Mode 0666 under the umask, as any newly written file; O_EXCL so a stale name is never reused.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return;
  }
  if (!fd) return;
  bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // Closed before the rename, and its result checked: some file systems report a failed write
  // only here, and a file that did not reach the disk must not replace the old one.
  ok = (fd.close_checked() == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // Make the rename itself durable; a failure here leaves a correct file anyway.
  if (const base::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<fs::path> saved_path() {
  // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "Quorvelin" / "client.json";
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".config" / "Quorvelin" / "client.json";
}

Saved load_saved() {
  const auto path = saved_path();
  if (!path) return {};
  const auto text = read_file(*path);
  if (!text) return {};
  SavedReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return {};
  return Saved{std::move(reader.rooms)};
}

std::string saved_file_text(const Saved& saved) {
  std::string out = "{\n  \"recent_rooms\": [\n";
  for (size_t i = 0; i < saved.recent_rooms.size(); ++i) {
    out += "    ";
    append_json_string(out, saved.recent_rooms[i]);
    out += i + 1 < saved.recent_rooms.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

void remember_room(std::string_view room_text) {
  // Stored as it will read back: a name that is not UTF-8 is repaired before it is compared.
  const std::string room = valid_utf8(room_text);
  Saved saved = load_saved();
  std::erase_if(saved.recent_rooms, [&](const std::string& r) { return ascii_case_equal(r, room); });
  saved.recent_rooms.insert(saved.recent_rooms.begin(), room);
  if (saved.recent_rooms.size() > kKeep) saved.recent_rooms.resize(kKeep);

  const auto path = saved_path();
  if (!path) return;
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  replace_file(*path, saved_file_text(saved));
}

}  // namespace quorvelin
