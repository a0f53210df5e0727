#pragma once
// Why the X11 backend could not list the monitors, start a stream or keep one running. Each cause
// has a code of its own, which is what callers of the screen interface see.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvelin/screen/screen.h"

namespace quorvelin::screen {

class X11Error {
 public:
  enum class Kind {
    CannotConnect,       // the X server cannot be reached
    NoRandr,             // RandR 1.5 (monitors) is missing
    QueryFailed,         // the monitor list did not come
    MissingExtension,    // MIT-SHM, DAMAGE or XFIXES is missing (named in the detail)
    DisplayNotFound,     // the monitor asked for is not there at the start
    SharedMemoryFailed,  // a segment could not be made or attached
    NoSuchScreen,        // the display name's screen number is not on the server
    NotBgrx,             // the root window's pixels are not 32-bit B, G, R, x
    ExtensionsSilent,    // SHM, DAMAGE or XFIXES did not answer the version query
    NoSoundOutput,       // a sound output was asked of a screen stream
    ConnectionLost,      // the server went away while streaming
    DisplayGone,         // the monitor went away while streaming
    NoResources,         // the system refused a thread or a descriptor (the detail says which)
  };

  X11Error(Kind kind) : kind_(kind) {}  // NOLINT: implicit from the kind keeps call sites short
  // A missing extension, by the name the server knows it by.
  static X11Error missing_extension(std::string_view name) { return X11Error(Kind::MissingExtension, name); }
  // A refusal by the system, in its own words ("can't start a thread: ...").
  static X11Error no_resources(std::string_view text) { return X11Error(Kind::NoResources, text); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  int64_t code() const;
  std::string to_string() const;  // display text
  std::string debug() const;      // variant name, and the detail when there is one
  // The form the screen interface returns.
  SystemError system_error() const { return SystemError{code(), to_string()}; }

  friend bool operator==(const X11Error&, const X11Error&) = default;

 private:
  X11Error(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace quorvelin::screen
