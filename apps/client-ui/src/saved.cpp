#include "quorvelin/client_ui/saved.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvelin/base/ascii.h"
#include "quorvelin/base/json_string.h"
#include "quorvelin/base/unicode.h"
#include "quorvelin/base/unique_fd.h"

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

// Far above five rooms of any sensible length; a bigger file is not ours and reads as malformed,
// without reading it (a 100 MB file would keep the window from appearing).
constexpr off_t kMaxBytes = off_t{1} << 20;

// What reading the file found. Only a missing or a malformed file may be replaced by the next
// save; one that exists but could not be read (no permission, an I/O error, not a regular file)
// still holds the user's rooms as far as anyone knows, so it is left alone.
struct Loaded {
  enum class State { kMissing, kMalformed, kUnreadable, kRead } state = State::kMissing;
  std::string text;  // the file's bytes when state is kRead or a malformed file of bounded size
  std::vector<std::string> rooms;
};

Loaded read_saved(const fs::path& path) {
  using State = Loaded::State;
  Loaded out;
  // stat before open: a FIFO would block the open, and opening a device can act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.state = errno == ENOENT ? State::kMissing : State::kUnreadable;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.state = State::kUnreadable;
    return out;
  }
  if (st.st_size > kMaxBytes) {
    out.state = State::kMalformed;
    return out;
  }
  // O_NONBLOCK and a second check on the open file: the name may have been swapped for a FIFO or
  // a device since the stat.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.state = !fd && errno == ENOENT ? State::kMissing : State::kUnreadable;
    return out;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.state = State::kUnreadable;
      return out;
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    // The file grew past the bound while being read.
    if (text.size() > static_cast<size_t>(kMaxBytes)) {
      out.state = State::kMalformed;
      return out;
    }
  }
  out.text = std::move(text);
  SavedReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(out.text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  out.state = ok ? State::kRead : State::kMalformed;
  if (ok) out.rooms = std::move(reader.rooms);
  return out;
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

// One pwrite at the start of the file; a short one counts as a failure.
bool put_at_start(int fd, std::string_view bytes) {
  ssize_t put = 0;
  do put = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  while (put < 0 && errno == EINTR);
  return put >= 0 && static_cast<size_t>(put) == bytes.size();
}

// The file the name stands for: symlinks followed (a relative target is taken from the link's
// folder), so that a linked settings file is updated where it lives instead of being replaced by
// a copy. A missing last target is fine (it is created); a loop gives none.
std::optional<fs::path> follow_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::nullopt;
}

// Temporary files are named ".<name>.<pid>.<serial>.tmp".
std::optional<pid_t> temp_owner(std::string_view entry, std::string_view name) {
  const std::string head = fmt::format(".{}.", name);
  constexpr std::string_view tail = ".tmp";
  if (entry.size() <= head.size() + tail.size() || !entry.starts_with(head) || !entry.ends_with(tail))
    return std::nullopt;
  entry = entry.substr(head.size(), entry.size() - head.size() - tail.size());
  const size_t dot = entry.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == entry.size() || dot > 9) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(entry.substr(0, dot)) || !digits(entry.substr(dot + 1))) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(entry.substr(0, dot))));
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// Removes what earlier saves left when they were killed between creating their temporary file
// and renaming it: a file whose writer is gone, or one older than any save could take (its pid
// may since have been given to another process). A live writer's fresh file is left alone.
void remove_stale_temps(const fs::path& folder, const std::string& name) {
  constexpr time_t kOldSeconds = 3600;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return;
  const time_t now = ::time(nullptr);
  for (const auto& entry : it) {
    const auto pid = temp_owner(entry.path().filename().native(), name);
    if (!pid) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool gone = ::kill(*pid, 0) != 0 && errno == ESRCH;
    if (gone || now - st.st_mtime > kOldSeconds) ::unlink(entry.path().c_str());
  }
}

// The fallback for a folder that refuses new files (read-only, or not the user's) while the file
// itself is writable, as with a file mounted into a read-only tree: overwrite it where it is. The
// text goes out in one write, padded with spaces (which JSON ignores) to at least the old length
// so the file is never a mix of old and new; the padding is cut off afterwards. A short or failed
// write puts the old bytes back.
void write_in_place(const fs::path& target, std::string_view bytes, const Loaded& old) {
  const base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string padded(bytes);
  if (st.st_size <= kMaxBytes && static_cast<size_t>(st.st_size) > padded.size())
    padded.append(static_cast<size_t>(st.st_size) - padded.size(), ' ');
  if (put_at_start(fd.get(), padded) && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) == 0 &&
      ::fsync(fd.get()) == 0)
    return;
  if (old.state == Loaded::State::kRead && put_at_start(fd.get(), old.text))
    (void)!::ftruncate(fd.get(), static_cast<off_t>(old.text.size()));
  ::fsync(fd.get());
}

// Writes a temporary file beside the target and renames it over the target, so a reader (or the
// next start after a crash) sees either the old file or the new one, whole.
void replace_file(const fs::path& path, std::string_view bytes, const Loaded& old) {
  static std::atomic<unsigned> serial{0};
  const auto target = follow_links(path);
  if (!target) return;
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return;

  const fs::path folder = target->parent_path();
  const std::string name = target->filename().string();
  remove_stale_temps(folder, name);
  if (path.parent_path() != folder || path.filename() != name)
    remove_stale_temps(path.parent_path(), path.filename().string());

  fs::path temp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), serial++);
    // A new file gets 0666 under the umask, as any newly written file; O_EXCL so a stale name is
    // never reused.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    if (exists) write_in_place(*target, bytes, old);
    return;
  }
  // A replaced file keeps its owner and mode: a file the user made read-only stays read-only.
  if (exists) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd.get(), st.st_uid, st.st_gid);
    ::fchmod(fd.get(), st.st_mode & 07777);
  }
  bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // Closed before the rename, and its result checked: some file systems report a failed write
  // only here, and a file that did not reach the disk must not replace the old one.
  ok = (fd.close_checked() == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return;
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    // A file that is itself a mount point cannot be renamed over, but can be written.
    if (error == EBUSY && exists) write_in_place(*target, bytes, old);
    return;
  }
  // Make the rename itself durable; a failure here leaves a correct file anyway.
  if (const base::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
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
  return Saved{read_saved(*path).rooms};
}

std::string saved_file_text(const Saved& saved) {
  std::string out = "{\n  \"recent_rooms\": [\n";
  for (size_t i = 0; i < saved.recent_rooms.size(); ++i) {
    out += "    ";
    base::append_json_string(out, saved.recent_rooms[i]);
    out += i + 1 < saved.recent_rooms.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

void remember_room(std::string_view room_text) {
  const auto path = saved_path();
  if (!path) return;
  Loaded old = read_saved(*path);
  // Shown as an empty list, but not overwritten: the rooms may still be in there.
  if (old.state == Loaded::State::kUnreadable) return;
  // Stored as it will read back: a name that is not UTF-8 is repaired before it is compared.
  const std::string room = base::lossy_utf8(room_text);
  Saved saved{std::move(old.rooms)};
  std::erase_if(saved.recent_rooms, [&](const std::string& r) { return base::ascii_iequals(r, room); });
  saved.recent_rooms.insert(saved.recent_rooms.begin(), room);
  if (saved.recent_rooms.size() > kKeep) saved.recent_rooms.resize(kKeep);

  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  replace_file(*path, saved_file_text(saved), old);
}

}  // namespace quorvelin
