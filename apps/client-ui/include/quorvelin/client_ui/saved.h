#pragma once
// The app's small settings file: the rooms the user shared to most recently. Nothing in it is ever
// required, so every problem reading or writing it degrades to an empty list, silently.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin {

struct Saved {
  // Most recent first, at most five as written, no two equal when ASCII case is ignored. A
  // hand-edited file is taken as it is.
  std::vector<std::string> recent_rooms;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// $XDG_CONFIG_HOME/Quorvelin/client.json when that variable is absolute, else
// $HOME/.config/Quorvelin/client.json (relative to the working folder when HOME is empty);
// none when HOME is unset too.
std::optional<std::filesystem::path> saved_path();

// The file's record; the empty record for a missing, unreadable or malformed file.
Saved load_saved();

// Puts the room at the front of the list (dropping an ASCII-case-insensitive equal entry and
// anything past five) and rewrites the file. The file is replaced atomically, so a crash or a full
// disk leaves the previous list, never a cut-off one.
void remember_room(std::string_view room);

// The file's exact text for a record.
std::string saved_file_text(const Saved& saved);

}  // namespace quorvelin
