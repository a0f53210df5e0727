#pragma once
// A file descriptor with one owner: closed when the owner goes away, handed on by moving.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvelin::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (if anything) and takes `fd`. Linux frees the descriptor even when close()
  // fails with EINTR, so close is never retried: a retry could close a descriptor another thread
  // has just been given.
  void reset(int fd = -1) noexcept {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

  // Closes now and reports close()'s own result (0, or -1 with errno set), for a caller that must
  // know whether written data reached the file (NFS and some file systems report write errors
  // only here). Nothing is held afterwards either way.
  int close_checked() noexcept {
    const int old = release();
    if (old < 0) {
      errno = EBADF;
      return -1;
    }
    return ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvelin::base
