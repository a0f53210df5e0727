#include <algorithm>

#include "quorvelin/audiocap/ring.h"

namespace quorvelin::audiocap {

void SampleRing::reserve(std::size_t n) {
  if (n <= buf_.size()) return;
  std::vector<float> next(n);
  const std::size_t first = std::min(size_, buf_.size() - head_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), first, next.begin());
  std::copy_n(buf_.begin(), size_ - first, next.begin() + static_cast<std::ptrdiff_t>(first));
  buf_ = std::move(next);
  head_ = 0;
}

void SampleRing::copy_front(std::span<float> out) const {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t first = std::min(n, buf_.size() - head_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(buf_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
}

void SampleRing::pop_front(std::size_t n) {
  if (n >= size_) {
    clear();
    return;
  }
  head_ += n;
  if (head_ >= buf_.size()) head_ -= buf_.size();
  size_ -= n;
}

}  // namespace quorvelin::audiocap
