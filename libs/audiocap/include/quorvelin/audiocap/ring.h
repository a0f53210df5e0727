#pragma once
// The converted sound on its way from the sound callback to the reader: interleaved 48 kHz stereo
// samples in a circular buffer whose storage is reserved once.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvelin::audiocap {

// A growable circular buffer of samples, oldest first. Pushing past the capacity doubles the storage
// (in order); removing from the front never moves samples.
class SampleRing {
 public:
  explicit SampleRing(std::size_t reserved = 0) { reserve(reserved); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buf_.size(); }

  void reserve(std::size_t n);
  void push_back(float x) {
    if (size_ == buf_.size()) reserve(buf_.empty() ? 64 : buf_.size() * 2);
    std::size_t at = head_ + size_;
    if (at >= buf_.size()) at -= buf_.size();
    buf_[at] = x;
    ++size_;
  }
  // The i-th oldest sample; i < size().
  float operator[](std::size_t i) const {
    std::size_t at = head_ + i;
    if (at >= buf_.size()) at -= buf_.size();
    return buf_[at];
  }
  // Copies the out.size() oldest samples; out.size() <= size().
  void copy_front(std::span<float> out) const;
  // Removes the n oldest samples (all of them when n >= size()).
  void pop_front(std::size_t n);
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// What the sound callbacks and the reader share; kept alive by whichever lets go last.
struct Shared {
  static constexpr std::size_t kFrameSamples = 1920;       // 20 ms of 48 kHz stereo
  static constexpr std::size_t kReservedSamples = 23040;   // 240 ms
  static constexpr std::size_t kBoundSamples = 19200;      // 200 ms, ten frames

  struct Ring {
    std::mutex mutex;
    SampleRing samples{kReservedSamples};
  };
  struct LastStop {
    std::mutex mutex;
    std::optional<std::string> text;
  };

  Ring ring;
  LastStop last_stop;
  std::atomic<bool> stopped{false};

  static std::shared_ptr<Shared> create() { return std::make_shared<Shared>(); }
};

}  // namespace quorvelin::audiocap
