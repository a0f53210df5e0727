#pragma once
// The X11 stream's images: a small queue the output may keep images of past the sample's callback.
// A sample is written into an image nobody keeps; before the new damage goes in, that image is
// brought up to date by copying from the newest image only the areas that changed since it was
// last filled, and only where the new damage does not overwrite them anyway.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quorvelin/base/rect.h"
#include "quorvelin/screen/screen.h"

namespace quorvelin::screen {

// Where an image's pixels live and how they are let go. `segment` names shared memory the X server
// can write into (0: memory only this process sees).
struct ImageMemory {
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> pixels{nullptr, nullptr};
  uint32_t segment = 0;
};
// Zeroed memory for an image of `bytes`; ImageMemory without pixels to take the process heap.
using AllocateImage = std::function<ImageMemory(size_t bytes)>;

class QueuedImage final : public ImageBuffer, public std::enable_shared_from_this<QueuedImage> {
 public:
  QueuedImage(uint32_t width, uint32_t height, ImageMemory memory);
  uint32_t pixel_format() const override { return kPixelFormatBGRA; }
  std::optional<LockedImage> lock_read_only() override;
  void unlock() override {}
  std::shared_ptr<ImageBuffer> retain() override;
  std::unique_ptr<ImageClaim> claim() override;

  // Opaque BGRA rows of width * 4 bytes.
  uint8_t* pixels() { return memory_.pixels.get(); }
  const uint8_t* pixels() const { return memory_.pixels.get(); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t segment() const { return memory_.segment; }

 private:
  friend class FrameQueue;
  friend class QueuedClaim;
  // The state packs the number of the sample the image holds (high half) with its keepers (low
  // half), or kWriting while the stream writes into it: a claim becomes a reference only while
  // both the sample is the same and nobody writes, and the stream writes only with no keepers.
  static constexpr uint64_t kWriting = 0xffffffffu;
  static uint64_t sample_of(uint64_t state) { return state >> 32; }
  static uint64_t keepers_of(uint64_t state) { return state & 0xffffffffu; }
  // Takes the image for writing; false while a reference is kept (acquire: the keepers' reads
  // come before the writing).
  bool begin_write();
  // Done writing: the image holds a new sample (release: the pixels come before any keeper).
  void end_write();
  // A reference while the image holds `sample`; null once it holds another or is being written.
  std::shared_ptr<ImageBuffer> keep(uint64_t sample);
  std::shared_ptr<ImageBuffer> reference();
  // Adds an area that changed since this image was last filled.
  void fall_behind(const base::Rect& r);
  uint64_t behind_area() const;

  ImageMemory memory_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<base::Rect> behind_;  // at most kMaxBehind, the last one grown beyond that
  std::atomic<uint64_t> state_{0};
};

class FrameQueue {
 public:
  static constexpr size_t kMaxBehind = 32;

  // Drops every image for a new size; images still kept live on with their keepers. New images
  // take their memory from `allocate`, or from the heap when it has none to give.
  void reset(uint32_t width, uint32_t height, AllocateImage allocate = {});
  // The image the next sample goes into, up to date with the newest one except inside `fresh`
  // (the areas the sample writes anew). A new image joins when every one is kept.
  QueuedImage& begin(std::span<const base::Rect> fresh);
  // The sample is complete in `image`: it is the newest now, and the others lack `fresh`.
  void commit(QueuedImage& image, std::span<const base::Rect> fresh);
  // The sample failed midway: `image` is a mix and is brought up to date whole before its next use.
  void abandon(QueuedImage& image);

  size_t size() const { return images_.size(); }

 private:
  void catch_up(QueuedImage& image, std::span<const base::Rect> fresh) const;

  uint32_t width_ = 0, height_ = 0;
  AllocateImage allocate_;
  std::vector<std::shared_ptr<QueuedImage>> images_;
  QueuedImage* newest_ = nullptr;
};

}  // namespace quorvelin::screen
