#include "quorvelin/capture/synthetic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorvelin::capture::synthetic {
namespace {

constexpr uint32_t kCellWidth = 10;
constexpr uint32_t kLineHeight = 24;
constexpr uint8_t kHeader[4] = {232, 224, 216, 255};
constexpr uint8_t kPaper[4] = {255, 255, 255, 255};
constexpr uint8_t kInk[4] = {48, 40, 32, 255};
constexpr uint32_t kVideoRate = 30;

void fill(uint8_t* px, uint32_t count, const uint8_t (&colour)[4]) {
  for (uint32_t i = 0; i < count; ++i) std::memcpy(px + 4 * i, colour, 4);
}

uint8_t clamp_channel(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));  // truncation toward zero
}

}  // namespace

std::string_view to_string(Scenario scenario) {
  switch (scenario) {
    case Scenario::Static: return "static";
    case Scenario::Scroll: return "scroll";
    case Scenario::Typing: return "typing";
    case Scenario::Video: return "video";
    case Scenario::Mixed: return "mixed";
  }
  return "static";
}

std::optional<Scenario> scenario_from_name(std::string_view name) {
  for (auto s : {Scenario::Static, Scenario::Scroll, Scenario::Typing, Scenario::Video, Scenario::Mixed})
    if (to_string(s) == name) return s;
  return std::nullopt;
}

std::expected<std::unique_ptr<Synthetic>, Error> Synthetic::create(Scenario scenario, uint32_t width, uint32_t height,
                                                                   base::Clock& clock) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
    return std::unexpected(Error::invalid_config("width and height must be positive and even"));
  if (width < 40 || height < 96) return std::unexpected(Error::invalid_config("synthetic frame too small"));
  return std::unique_ptr<Synthetic>(new Synthetic(scenario, width, height, clock));
}

Synthetic::Synthetic(Scenario scenario, uint32_t width, uint32_t height, base::Clock& clock)
    : clock_(clock),
      scenario_(scenario),
      width_(width),
      height_(height),
      stride_(width * 4),
      header_(2 * (height / 32)),
      margin_(std::max<uint32_t>(10, width / 20)),
      image_(static_cast<size_t>(width) * 4 * height),
      cursor_x_(margin_),
      cursor_y_(header_ + kLineHeight) {
  if (scenario_ == Scenario::Video) {
    video_box_ = Rect::whole(width_, height_);
  } else if (scenario_ == Scenario::Mixed) {
    const uint32_t bw = 2 * (width_ / 4);
    const uint32_t bh = 2 * (height_ / 4);
    const uint32_t x0 = 2 * (3 * (width_ - bw) / 8);
    const uint32_t y0 = (header_ + (height_ - header_ - bh) / 2) & ~1u;
    video_box_ = Rect{x0, y0, x0 + bw, y0 + bh};
  }
  if (scenario_ == Scenario::Typing) {
    // The cursor's path is periodic: it starts where every wrap to the top brings it back.
    uint32_t x = cursor_x_, y = cursor_y_;
    uint64_t cells = 0;
    do {
      next_typing_position(x, y);
      ++cells;
    } while (x != cursor_x_ || y != cursor_y_);
    typing_cycle_ = cells;
  }
  draw_first_picture();
}

base::Duration Synthetic::period() const {
  using std::chrono::nanoseconds;
  switch (scenario_) {
    case Scenario::Static: return base::Duration::zero();
    case Scenario::Scroll: return nanoseconds(16'667'000);
    case Scenario::Typing: return nanoseconds(100'000'000);
    case Scenario::Video:
    case Scenario::Mixed: return nanoseconds(1'000'000'000 / kVideoRate);
  }
  return base::Duration::zero();
}

std::string Synthetic::description() const {
  return fmt::format("synthetic {} ({}x{})", to_string(scenario_), width_, height_);
}

Activity Synthetic::activity() const {
  Activity a;
  std::span<const Rect> dirty(dirty_.data(), dirty_len_);
  a.changed = new_content_ ? std::span<const Rect>(&*new_content_, 1) : dirty;
  a.moved = moved_ ? std::span<const Rect>(&*moved_, 1) : std::span<const Rect>();
  a.width = width_;
  a.height = height_;
  a.merged = merged_;
  a.protected_content = false;
  return a;
}

void Synthetic::set_scale(std::optional<float> scale) { scale_ = scale; }

void Synthetic::draw_first_picture() {
  for (uint32_t y = 0; y < header_; ++y) fill(&image_[static_cast<size_t>(y) * stride_], width_, kHeader);
  for (uint32_t y = header_; y < height_; ++y) draw_document_row(y, y - header_);
  if (!video_box_.empty()) {
    build_texture();
    draw_video_box(0);
  }
}

void Synthetic::draw_glyph_row(uint8_t* row, uint32_t cell_x, uint32_t hash, uint32_t r) const {
  if (r < 6 || r > 17) return;
  const uint32_t s = 20 + 4 * ((r >> 1) % 8);
  auto bit = [hash](uint32_t k) { return (std::rotl(hash, static_cast<int>(k % 32)) & 1u) != 0; };
  // Pixel pairs c+1..c+6 and the single c+7 follow four bits of the hash.
  static constexpr uint32_t offsets[7] = {1, 2, 3, 4, 5, 6, 7};
  static constexpr uint32_t bits[7] = {0, 0, 1, 1, 2, 2, 3};
  for (int i = 0; i < 7; ++i)
    if (bit(s + bits[i])) std::memcpy(row + 4 * (cell_x + offsets[i]), kInk, 4);
}

void Synthetic::draw_document_row(uint32_t y, uint32_t d) {
  uint8_t* row = &image_[static_cast<size_t>(y) * stride_];
  fill(row, width_, kPaper);
  const uint32_t line = d / kLineHeight;
  const uint32_t r = d % kLineHeight;
  const uint32_t L = line * 0x9E3779B1u;
  const uint32_t t = mix(L ^ 0x8FA2222Bu);
  if (t % 7 == 0) return;
  const uint32_t avail = width_ - 2 * margin_;
  const uint32_t cells = avail / 10 - ((t >> 8) % (avail / 30 + 1));
  if (cells == 0 || r < 6 || r > 17) return;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t h = mix((i * 0x85EBCA77u) ^ L ^ 0xAB6CBFB6u);
    if (h % 6 == 0) continue;
    draw_glyph_row(row, margin_ + kCellWidth * i, h, r);
  }
}

void Synthetic::build_texture() {
  texture_.resize(static_cast<size_t>(kTextureSize) * kTextureSize * 4);
  const float k = 0.012271847f;
  for (uint32_t y = 0; y < kTextureSize; ++y) {
    const float fy = static_cast<float>(y) * k;
    const float A = 35.0f * std::sin(3.0f * fy) + 120.0f;
    const float B = 24.0f * fy;
    const float C = std::cos(5.0f * fy);
    const float D = std::cos(2.0f * fy + 1.3f);
    const float E = 0.7f * std::sin(2.0f * fy);
    const uint32_t seed = (y * 0x85EBCA77u) ^ 0xEA02D40Du;
    uint8_t* row = &texture_[static_cast<size_t>(y) * kTextureSize * 4];
    for (uint32_t x = 0; x < kTextureSize; ++x) {
      const float fx = static_cast<float>(x) * k;
      const float w1 = std::sin(6.0f * fx) * C;
      const float W = w1 * w1 * w1;
      const float S = std::sin(fx + E) + D;
      const float V = 0.25f * std::sin(32.0f * fx + B);
      const int n = static_cast<int>(mix((x * 0x9E3779B1u) ^ seed) & 31u) - 16;
      const float fn = static_cast<float>(n);
      uint8_t* px = row + 4 * x;
      px[0] = clamp_channel(50.0f * W + 40.0f * S + 110.0f + fn);
      px[1] = clamp_channel(20.0f * V + 40.0f * W + A + fn);
      px[2] = clamp_channel(45.0f * std::cos(2.0f * fx - fy) + 130.0f - 30.0f * W + fn);
      px[3] = 255;
    }
  }
}

void Synthetic::draw_video_box(uint64_t step) {
  const Rect& b = video_box_;
  // 2^64 is a multiple of the texture size, so wrapping products still give the right offsets.
  const uint32_t tx0 = static_cast<uint32_t>((step * 5) % kTextureSize);
  const uint32_t ty0 = static_cast<uint32_t>((step * 3) % kTextureSize);
  const uint32_t bw = b.width();
  for (uint32_t y = b.y0; y < b.y1; ++y) {
    const uint32_t ty = (y - b.y0 + ty0) % kTextureSize;
    const uint8_t* trow = &texture_[static_cast<size_t>(ty) * kTextureSize * 4];
    uint8_t* dst = &image_[static_cast<size_t>(y) * stride_ + static_cast<size_t>(b.x0) * 4];
    uint32_t done = 0;
    uint32_t tx = tx0;
    while (done < bw) {
      const uint32_t run = std::min(bw - done, kTextureSize - tx);
      std::memcpy(dst + 4 * static_cast<size_t>(done), trow + 4 * static_cast<size_t>(tx),
                  4 * static_cast<size_t>(run));
      done += run;
      tx = 0;
    }
  }
}

void Synthetic::add_dirty(const Rect& r) {
  if (dirty_len_ < kDirtyCapacity) {
    dirty_[dirty_len_++] = r;
  } else {
    dirty_[kDirtyCapacity - 1] = dirty_[kDirtyCapacity - 1].bounding_box(r);
  }
}

void Synthetic::next_typing_position(uint32_t& x, uint32_t& y) const {
  if (x + 20 > width_ - margin_) {
    x = margin_;
    y += kLineHeight;
  } else {
    x += kCellWidth;
  }
  if (y + kLineHeight > height_) y = header_ + kLineHeight;
}

void Synthetic::paint_typing_cell(uint32_t x, uint32_t y, uint64_t n) {
  const uint32_t h = mix((x * 0x85EBCA77u) ^ (y * 0xC2B2AE3Du) ^ (static_cast<uint32_t>(n) * 0x9E3779B1u));
  for (uint32_t r = 0; r < kLineHeight; ++r) {
    uint8_t* row = &image_[static_cast<size_t>(y + r) * stride_];
    fill(row + 4 * static_cast<size_t>(x), kCellWidth, kPaper);
    draw_glyph_row(row, x, h, r);
  }
}

void Synthetic::advance_typing(uint64_t steps, uint64_t n) {
  // Every cell typed in one advance uses the same hash input n, so a position visited twice gets
  // the same glyph. Whole cursor cycles beyond the first ones change neither the picture nor the
  // dirty list (whose last entry already covers every position), so they are skipped.
  const uint64_t P = typing_cycle_;
  const uint64_t head = kDirtyCapacity - 1;
  if (steps > head + 2 * P) steps = head + P + (steps - head - P) % P;
  // Only the last P cells can still show; earlier ones are overwritten by the same glyphs.
  const uint64_t paint_from = steps > P ? steps - P : 0;
  uint32_t x = cursor_x_, y = cursor_y_;
  for (uint64_t i = 0; i < steps; ++i) {
    if (i >= paint_from) paint_typing_cell(x, y, n);
    add_dirty(Rect{x, y, x + kCellWidth, y + kLineHeight});
    next_typing_position(x, y);
  }
  cursor_x_ = x;
  cursor_y_ = y;
}

void Synthetic::advance_scroll(uint64_t steps) {
  const uint32_t band = height_ - header_;
  const uint32_t rows = steps >= band / 4 + 1 ? band : static_cast<uint32_t>(std::min<uint64_t>(4 * steps, band));
  if (rows < band) {
    std::memmove(&image_[static_cast<size_t>(header_) * stride_],
                 &image_[static_cast<size_t>(header_ + rows) * stride_], static_cast<size_t>(band - rows) * stride_);
  }
  scrolled_ += rows;
  for (uint32_t y = height_ - rows; y < height_; ++y) draw_document_row(y, scrolled_ + (y - header_));
  add_dirty(Rect{0, header_, width_, height_});
  new_content_ = Rect{0, height_ - rows, width_, height_};
  if (height_ - rows > header_) moved_ = Rect{0, header_, width_, height_ - rows};
}

void Synthetic::advance_to(uint64_t n) {
  if (n <= frame_index_) return;
  const uint64_t steps = n - frame_index_;
  merged_ = static_cast<uint32_t>(std::min<uint64_t>(steps, std::numeric_limits<uint32_t>::max()));
  frame_index_ = n;
  switch (scenario_) {
    case Scenario::Static: break;
    case Scenario::Scroll: advance_scroll(steps); break;
    case Scenario::Typing: advance_typing(steps, n); break;
    case Scenario::Video:
    case Scenario::Mixed:
      draw_video_box(n);
      add_dirty(video_box_);
      break;
  }
}

Frame Synthetic::hand_out() {
  Frame f;
  f.pixels = image_;
  f.width = width_;
  f.height = height_;
  f.stride = stride_;
  f.dirty = std::span<const Rect>(dirty_.data(), dirty_len_);
  f.captured_at = clock_.now();
  if (scale_ && *scale_ > 1.01f) f.scale = scale_;
  return f;
}

FrameResult Synthetic::next_frame(base::Duration wait) {
  dirty_len_ = 0;
  moved_.reset();
  new_content_.reset();
  if (wait < base::Duration::zero()) wait = base::Duration::zero();

  if (!started_) {
    started_ = true;
    merged_ = 1;
    start_ = clock_.now();
    add_dirty(Rect::whole(width_, height_));
    return hand_out();
  }
  if (scenario_ == Scenario::Static) {
    if (wait > base::Duration::zero()) clock_.sleep_for(wait);
    return std::optional<Frame>();
  }

  const base::Duration p = period();
  const base::Instant now = clock_.now();
  const uint64_t due = now > start_ ? static_cast<uint64_t>((now - start_) / p) : 0;
  if (frame_index_ < due) {
    advance_to(due);
    return hand_out();
  }
  const base::Instant next = start_ + p * static_cast<int64_t>(frame_index_ + 1);
  if (next <= now + wait) {
    if (next > now) clock_.sleep_until(next);
    advance_to(frame_index_ + 1);
    return hand_out();
  }
  if (wait > base::Duration::zero()) clock_.sleep_for(wait);
  return std::optional<Frame>();
}

}  // namespace quorvelin::capture::synthetic
