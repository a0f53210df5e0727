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

// The file's record; the empty record for a missing, unreadable or malformed file. Only a regular
// file (or a link to one) of at most 1 MiB is read: a FIFO, a device or a bigger file reads as
// empty without blocking or reading it all.
Saved load_saved();

// Puts the room at the front of the list (dropping an ASCII-case-insensitive equal entry and
// anything past five) and rewrites the file. The file is replaced atomically, so a crash or a full
// disk leaves the previous list, never a cut-off one. A linked file is written where the link
// points, and keeps its mode and owner; temporary files that killed saves left are removed. When
// the folder refuses new files but the file is writable, the file is overwritten in place, still
// never left cut off. Only a missing or malformed file is replaced: one that exists but cannot be
// read (no permission, an I/O error, not a regular file) is left as it is.
void remember_room(std::string_view room);

// The file's exact text for a record.
std::string saved_file_text(const Saved& saved);

}  // namespace quorvelin
