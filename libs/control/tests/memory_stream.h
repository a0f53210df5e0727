#pragma once
// A byte stream over fixed input for tests and fuzzing: reads never wait, the end of the input is
// the end of the stream, and everything written is kept.
#include <algorithm>
#include <vector>

#include "quorvelin/control/stream.h"

namespace quorvelin::control::testing {

class MemoryStream final : public AsyncStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input) : input_(std::move(input)) {}

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> out) override {
    ++reads;
    const std::size_t n = std::min(out.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + static_cast<long>(pos_), n, out.begin());
    pos_ += n;
    if (n < out.size()) co_return std::unexpected(IoError::unexpected_eof());
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<std::expected<void, IoError>> shutdown_write() override {
    shut = true;
    co_return std::expected<void, IoError>{};
  }
  void abort() override { aborted = true; }

  std::size_t consumed() const { return pos_; }
  std::vector<std::uint8_t> written;
  int reads = 0;
  bool shut = false;
  bool aborted = false;

 private:
  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace quorvelin::control::testing
