#pragma once
// Datagrams waiting to be polled, oldest first. Unlike a deque, which frees and allocates a block
// every few packets as a stream passes through, it keeps its storage: a steady stream of packets
// queued and polled allocates nothing.
#include <cstddef>
#include <utility>
#include <vector>

#include "quorvelin/rtc/net.h"

namespace quorvelin::rtc {

class TransmitQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  void push_back(Transmit t) { items_.push_back(std::move(t)); }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  Transmit& front() { return items_[head_]; }
  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      // A consumer that never empties the queue: drop the polled front so it does not grow.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t kCompactAt = 64;
  std::vector<Transmit> items_;
  std::size_t head_ = 0;
};

}  // namespace quorvelin::rtc
