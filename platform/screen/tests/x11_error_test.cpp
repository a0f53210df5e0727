// The X11 backend's errors: one code and one text per cause, and the display list's published
// codes are the ones its errors carry.
#include <gtest/gtest.h>

#include <set>

#include "../src/x11_error.h"
#include "quorvelin/screen/x11.h"

namespace quorvelin::screen {
namespace {

using Kind = X11Error::Kind;

// Each row pairs one error with the code, user text and debug form it must give, and system_error
// must carry that same code and text.
TEST(X11Error, EachCauseHasItsOwnCodeAndText) {
  struct Case {
    X11Error error;
    int64_t code;
    const char* text;
    const char* debug;
  };
  // Codes run 1 to 12, one per Kind. The missing-extension error is the only one built with an
  // argument, and its name shows in both its text and its debug form.
  const Case cases[] = {
      {Kind::CannotConnect, 1, "cannot connect to the X server", "CannotConnect"},
      {Kind::NoRandr, 2, "the X server lacks RandR 1.5", "NoRandr"},
      {Kind::QueryFailed, 3, "the X server's monitors cannot be listed", "QueryFailed"},
      {X11Error::missing_extension("MIT-SHM"), 4, "the X server lacks MIT-SHM", "MissingExtension(\"MIT-SHM\")"},
      {Kind::DisplayNotFound, 5, "the display can't be found on the X server", "DisplayNotFound"},
      {Kind::SharedMemoryFailed, 6, "shared memory with the X server failed", "SharedMemoryFailed"},
      {Kind::NoSuchScreen, 7, "the X server has no such screen", "NoSuchScreen"},
      {Kind::NotBgrx, 8, "the X server's screen is not 32-bit TrueColor with red 0xff0000, green 0xff00, blue 0xff",
       "NotBgrx"},
      {Kind::ExtensionsSilent, 9, "the X server's SHM, DAMAGE or XFIXES did not answer", "ExtensionsSilent"},
      {Kind::NoSoundOutput, 10, "an X11 stream has no sound output", "NoSoundOutput"},
      {Kind::ConnectionLost, 11, "the connection to the X server was lost", "ConnectionLost"},
      {Kind::DisplayGone, 12, "the display is no longer on the X server", "DisplayGone"},
  };
  // Both sets drop repeats, so a code or kind used twice leaves a set smaller than the table and
  // fails the size checks.
  std::set<int64_t> codes;
  std::set<Kind> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.system_error(), (SystemError{c.code, c.text}));
    codes.insert(c.code);
    kinds.insert(c.error.kind());
  }
  EXPECT_EQ(codes.size(), std::size(cases));
  EXPECT_EQ(kinds.size(), std::size(cases)) << "every kind appears once in the table";
  // The extension name is part of the error's value, so the same kind with different names
  // compares unequal.
  EXPECT_EQ(X11Error::missing_extension("DAMAGE").to_string(), "the X server lacks DAMAGE");
  EXPECT_NE(X11Error::missing_extension("DAMAGE"), X11Error::missing_extension("XFIXES"));
}

// X11System's published constants must equal the codes of the matching errors, which are 1, 2 and
// 3 here.
TEST(X11Error, TheDisplayListCodesAreTheErrorsCodes) {
  EXPECT_EQ(X11System::kNoConnection, X11Error(Kind::CannotConnect).code());
  EXPECT_EQ(X11System::kNoRandr, X11Error(Kind::NoRandr).code());
  EXPECT_EQ(X11System::kQueryFailed, X11Error(Kind::QueryFailed).code());
}

}  // namespace
}  // namespace quorvelin::screen
