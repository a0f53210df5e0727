#include "frame_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorvelin::screen {

using base::Rect;

namespace {
ImageMemory heap_memory(size_t bytes) {
  return {{static_cast<uint8_t*>(std::calloc(bytes, 1)), [](uint8_t* p) { std::free(p); }}, 0};
}
}  // namespace

QueuedImage::QueuedImage(uint32_t width, uint32_t height, ImageMemory memory)
    : memory_(memory.pixels ? std::move(memory) : heap_memory(size_t(width) * 4 * height)),
      width_(width),
      height_(height) {
  if (!memory_.pixels) throw std::bad_alloc();
  behind_.reserve(FrameQueue::kMaxBehind);
  behind_.push_back(Rect::whole(width, height));  // nothing in it yet
}

std::optional<LockedImage> QueuedImage::lock_read_only() {
  return LockedImage{pixels(), width_, height_, size_t(width_) * 4, size_t(width_) * 4 * height_};
}

// Keeps the pixels as they are until let go; the reference owns the image too, so it outlives
// the queue. Letting go releases the pixels for writing (release: every read through the
// reference comes before).
std::shared_ptr<ImageBuffer> QueuedImage::reference() {
  return std::shared_ptr<ImageBuffer>(this, [self = shared_from_this()](ImageBuffer*) mutable {
    self->state_.fetch_sub(1, std::memory_order_release);
    self.reset();
  });
}

// Asked in the sample's callback, while the stream waits and writes nothing.
std::shared_ptr<ImageBuffer> QueuedImage::retain() {
  state_.fetch_add(1, std::memory_order_relaxed);
  return reference();
}

std::shared_ptr<ImageBuffer> QueuedImage::keep(uint64_t sample) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (sample_of(state) != sample || keepers_of(state) == kWriting) return nullptr;
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return reference();
  }
}

bool QueuedImage::begin_write() {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (keepers_of(state) != 0) return false;
    if (state_.compare_exchange_weak(state, state | kWriting, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
}

void QueuedImage::end_write() {
  const uint64_t state = state_.load(std::memory_order_relaxed);
  state_.store((sample_of(state) + 1) << 32, std::memory_order_release);
}

// A claim holds the image's memory, not its pixels.
class QueuedClaim final : public ImageClaim {
 public:
  QueuedClaim(std::shared_ptr<QueuedImage> image, uint64_t sample) : image_(std::move(image)), sample_(sample) {}
  std::shared_ptr<ImageBuffer> keep() override { return image_->keep(sample_); }

 private:
  std::shared_ptr<QueuedImage> image_;
  uint64_t sample_;
};

std::unique_ptr<ImageClaim> QueuedImage::claim() {
  return std::make_unique<QueuedClaim>(shared_from_this(), sample_of(state_.load(std::memory_order_relaxed)));
}

void QueuedImage::fall_behind(const Rect& r) {
  if (r.empty()) return;
  // The same area changing again (scrolling, video) is copied once.
  for (const Rect& b : behind_)
    if (b.contains(r)) return;
  std::erase_if(behind_, [&](const Rect& b) { return r.contains(b); });
  if (behind_.size() < FrameQueue::kMaxBehind) behind_.push_back(r);
  else behind_.back() = behind_.back().bounding_box(r);
}

uint64_t QueuedImage::behind_area() const {
  uint64_t total = 0;
  for (const Rect& r : behind_) total += r.area();
  return total;
}

void FrameQueue::reset(uint32_t width, uint32_t height, AllocateImage allocate) {
  images_.clear();
  allocate_ = std::move(allocate);
  newest_ = nullptr;
  width_ = width;
  height_ = height;
}

QueuedImage& FrameQueue::begin(std::span<const Rect> fresh) {
  // The free image that lacks the least: the newest one when nobody keeps it, even if claimed.
  std::sort(images_.begin(), images_.end(),
            [](const auto& a, const auto& b) { return a->behind_area() < b->behind_area(); });
  QueuedImage* chosen = nullptr;
  for (const auto& image : images_) {
    if (!image->begin_write()) continue;
    chosen = image.get();
    break;
  }
  if (!chosen) {
    const size_t bytes = size_t(width_) * 4 * height_;
    images_.push_back(std::make_shared<QueuedImage>(width_, height_, allocate_ ? allocate_(bytes) : ImageMemory{}));
    chosen = images_.back().get();
    chosen->begin_write();
  }
  catch_up(*chosen, fresh);
  return *chosen;
}

// Copies from the newest image what `image` lacks, except what `fresh` overwrites whole.
void FrameQueue::catch_up(QueuedImage& image, std::span<const Rect> fresh) const {
  if (newest_ && newest_ != &image) {
    const size_t stride = size_t(width_) * 4;
    for (const Rect& lacking : image.behind_) {
      const Rect r = lacking.clamped(width_, height_);
      if (r.empty()) continue;
      bool overwritten = false;
      for (const Rect& f : fresh) overwritten = overwritten || f.contains(r);
      if (overwritten) continue;
      const size_t offset = size_t(r.y0) * stride + size_t(r.x0) * 4;
      for (uint32_t y = r.y0; y < r.y1; ++y)
        std::memcpy(image.pixels() + offset + (y - r.y0) * stride, newest_->pixels() + offset + (y - r.y0) * stride,
                    size_t(r.width()) * 4);
    }
  }
  image.behind_.clear();
}

void FrameQueue::commit(QueuedImage& image, std::span<const Rect> fresh) {
  for (const auto& other : images_) {
    if (other.get() == &image) continue;
    for (const Rect& r : fresh) other->fall_behind(r);
  }
  newest_ = &image;
  image.end_write();
}

void FrameQueue::abandon(QueuedImage& image) {
  image.behind_.assign(1, Rect::whole(width_, height_));
  if (newest_ == &image) newest_ = nullptr;
  image.end_write();
}

}  // namespace quorvelin::screen
