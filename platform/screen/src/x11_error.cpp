#include "x11_error.h"

#include <fmt/format.h>

#include "quorvelin/base/debug.h"

namespace quorvelin::screen {

// The first three are also the error codes of the display list, known to users as "X11 error N".
int64_t X11Error::code() const {
  switch (kind_) {
    case Kind::CannotConnect: return 1;
    case Kind::NoRandr: return 2;
    case Kind::QueryFailed: return 3;
    case Kind::MissingExtension: return 4;
    case Kind::DisplayNotFound: return 5;
    case Kind::SharedMemoryFailed: return 6;
    case Kind::NoSuchScreen: return 7;
    case Kind::NotBgrx: return 8;
    case Kind::ExtensionsSilent: return 9;
    case Kind::NoSoundOutput: return 10;
    case Kind::ConnectionLost: return 11;
    case Kind::DisplayGone: return 12;
    case Kind::NoResources: return 13;
  }
  return 0;
}

std::string X11Error::to_string() const {
  switch (kind_) {
    case Kind::CannotConnect: return "cannot connect to the X server";
    case Kind::NoRandr: return "the X server lacks RandR 1.5";
    case Kind::QueryFailed: return "the X server's monitors cannot be listed";
    case Kind::MissingExtension: return fmt::format("the X server lacks {}", detail_);
    case Kind::DisplayNotFound: return "the display can't be found on the X server";
    case Kind::SharedMemoryFailed: return "shared memory with the X server failed";
    case Kind::NoSuchScreen: return "the X server has no such screen";
    case Kind::NotBgrx:
      return "the X server's screen is not 32-bit TrueColor with red 0xff0000, green 0xff00, blue 0xff";
    case Kind::ExtensionsSilent: return "the X server's SHM, DAMAGE or XFIXES did not answer";
    case Kind::NoSoundOutput: return "an X11 stream has no sound output";
    case Kind::ConnectionLost: return "the connection to the X server was lost";
    case Kind::DisplayGone: return "the display is no longer on the X server";
    case Kind::NoResources: return detail_;
  }
  return {};
}

std::string X11Error::debug() const {
  static constexpr const char* names[] = {"CannotConnect",    "NoRandr",         "QueryFailed",
                                          "MissingExtension", "DisplayNotFound", "SharedMemoryFailed",
                                          "NoSuchScreen",     "NotBgrx",         "ExtensionsSilent",
                                          "NoSoundOutput",    "ConnectionLost",  "DisplayGone",
                                          "NoResources"};
  const std::string name = names[static_cast<int>(kind_)];
  return detail_.empty() ? name : fmt::format("{}({})", name, base::debug_quote(detail_));
}

}  // namespace quorvelin::screen
