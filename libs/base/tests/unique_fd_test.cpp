#include "quorvelin/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace qb = quorvelin::base;

namespace {

// Asks the kernel, not the owner, whether a descriptor is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

static_assert(!std::is_copy_constructible_v<qb::UniqueFd> && !std::is_copy_assignable_v<qb::UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<qb::UniqueFd> && std::is_nothrow_move_assignable_v<qb::UniqueFd>);

}  // namespace

TEST(UniqueFd, ClosesExactlyWhatItOwnsWhenItOwnsIt) {
  // Each case starts with two fresh open descriptors `a` and `b`, runs, and lets every owner it
  // made go away; `kept` is where a case puts a descriptor it has taken back (closed afterwards).
  struct Case {
    const char* name;
    void (*run)(int a, int b, int& kept);
    bool a_open_after;
    bool b_open_after;
  } cases[] = {
      {"destruction closes", [](int a, int, int&) { qb::UniqueFd fd(a); }, false, true},
      {"move construction leaves the source empty",
       [](int a, int, int&) {
         qb::UniqueFd from(a);
         qb::UniqueFd to(std::move(from));
         // The moved-from state is under test.
         // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
         EXPECT_FALSE(from.valid());
         EXPECT_EQ(from.get(), -1);
         EXPECT_EQ(to.get(), a);
         EXPECT_TRUE(is_open(a)) << "moving must not close";
       },
       false, true},
      {"move assignment closes the target's old descriptor",
       [](int a, int b, int&) {
         qb::UniqueFd from(a);
         qb::UniqueFd to(b);
         to = std::move(from);
         // The moved-from state is under test.
         // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
         EXPECT_FALSE(from);
         EXPECT_EQ(to.get(), a);
         EXPECT_TRUE(is_closed(b));
         EXPECT_TRUE(is_open(a));
       },
       false, false},
      {"reset closes the old descriptor and takes the new",
       [](int a, int b, int&) {
         qb::UniqueFd fd(a);
         fd.reset(b);
         EXPECT_TRUE(is_closed(a));
         EXPECT_EQ(fd.get(), b);
         EXPECT_TRUE(is_open(b));
       },
       false, false},
      {"reset without a descriptor closes and holds nothing",
       [](int a, int, int&) {
         qb::UniqueFd fd(a);
         fd.reset();
         EXPECT_TRUE(is_closed(a));
         EXPECT_FALSE(fd.valid());
       },
       false, true},
      {"release hands the descriptor over without closing",
       [](int a, int, int& kept) {
         qb::UniqueFd fd(a);
         kept = fd.release();
         EXPECT_EQ(kept, a);
         EXPECT_FALSE(fd);
       },
       true, true},
      {"close_checked closes now and reports success",
       [](int a, int, int&) {
         qb::UniqueFd fd(a);
         EXPECT_EQ(fd.close_checked(), 0);
         EXPECT_FALSE(fd.valid());
         EXPECT_TRUE(is_closed(a));
       },
       false, true},
      {"an empty owner closes nothing",
       [](int, int, int&) {
         qb::UniqueFd fd;
         EXPECT_FALSE(fd);
         qb::UniqueFd other(std::move(fd));
         // The moved-from state is under test.
         // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
         fd.reset();
         errno = 0;
         EXPECT_EQ(other.close_checked(), -1);
         EXPECT_EQ(errno, EBADF);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int kept = -1;
    c.run(p[0], p[1], kept);
    EXPECT_EQ(is_open(p[0]), c.a_open_after);
    EXPECT_EQ(is_open(p[1]), c.b_open_after);
    // Tidy up whatever the case left open, so later cases get fresh numbers.
    for (int fd : {p[0], p[1]})
      if (is_open(fd)) ::close(fd);
    if (kept >= 0 && is_open(kept)) ::close(kept);
  }
}
