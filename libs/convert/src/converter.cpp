#include "quorvelin/convert/converter.h"

#include <fmt/format.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvelin/base/invariant.h"

namespace quorvelin::convert {

using capture::Rect;

Size output_size(uint32_t source_width, uint32_t source_height, bool has_scale, uint32_t max_width, uint32_t max_height,
                 float scale) {
  const uint32_t w = source_width & ~1u;
  const uint32_t h = source_height & ~1u;
  if (w <= max_width && h <= max_height) return Size{w, h};
  const double fit = std::min(static_cast<double>(max_width) / w, static_cast<double>(max_height) / h);
  const double cap = has_scale && scale > 1.0f ? 1.0 / static_cast<double>(scale) : 1.0;
  const double factor = std::min(fit, cap);
  if (w % 4 == 0 && h % 4 == 0 && factor * 0.98 <= 0.5 && factor >= 0.5 && fit >= 0.5) return Size{w / 2, h / 2};
  const double third = 1.0 / 3.0;
  if (w % 6 == 0 && h % 6 == 0 && factor * 0.98 <= third && factor >= third && fit >= third) return Size{w / 3, h / 3};
  const auto side = [factor](uint32_t length) {
    const double exact = std::clamp(static_cast<double>(length) * factor + 0.000001, 0.0, 4294967295.0);
    const uint32_t even = static_cast<uint32_t>(exact) & ~1u;
    return std::max<uint32_t>(even, 2);
  };
  return Size{side(w), side(h)};
}

std::string ColorError::to_string() const { return fmt::format("libyuv ARGBToI420 returned {}", code); }
std::string ColorError::debug() const { return fmt::format("ColorError {{ code: {} }}", code); }

std::expected<void, ColorError> bgra_to_i420(const uint8_t* bgra, uint32_t bgra_stride, const ColorTarget& target,
                                             uint32_t width, uint32_t rows) {
  // libyuv's "ARGB" is the little-endian word order, i.e. bytes B, G, R, A: the capture order.
  const int rc = libyuv::ARGBToI420(bgra, static_cast<int>(bgra_stride), target.y.data(),
                                    static_cast<int>(target.y_stride), target.u.data(),
                                    static_cast<int>(target.uv_stride), target.v.data(),
                                    static_cast<int>(target.uv_stride), static_cast<int>(width),
                                    static_cast<int>(rows));
  if (rc != 0) return std::unexpected(ColorError{rc});
  return {};
}

std::string Error::to_string() const {
  switch (kind()) {
    case Kind::Frame: return capture_error()->to_string();
    case Kind::TooSmall:
      return fmt::format("frame too small to convert ({}x{})", too_small_size()->width, too_small_size()->height);
    case Kind::Yuv: return "color conversion failed: " + source()->to_string();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::Frame: return "Frame(" + capture_error()->debug() + ")";
    case Kind::TooSmall: return fmt::format("TooSmall({}, {})", too_small_size()->width, too_small_size()->height);
    case Kind::Yuv: return "Yuv(" + source()->debug() + ")";
  }
  return {};
}

Converter::Converter() : Converter(bgra_to_i420) {}

Converter::Converter(ColorConvert routine) : color_(std::move(routine)) {
  // Room for a busy frame's rectangles up front, so the steady state never grows them.
  changed_.reserve(64);
  luma_changed_.reserve(64);
  chroma_changed_.reserve(64);
}

std::optional<media_types::I420Frame> Converter::output() const {
  if (output_.width == 0) return std::nullopt;
  return output_.view();
}

void Converter::make_downscale(Planes full) {
  const uint32_t w = source_width_;
  const uint32_t h = source_height_;
  const uint32_t ow = output_.width;
  const uint32_t oh = output_.height;
  downscale_.emplace(
      Downscale{scale::PlaneScaler(w, h, ow, oh), scale::PlaneScaler(w / 2, h / 2, ow / 2, oh / 2), std::move(full)});
}

std::expected<media_types::I420Frame, Error> Converter::convert(const capture::Frame& frame) {
  if (frame.width == 0 || frame.height == 0)
    return std::unexpected(Error::frame(capture::Error::invalid_frame("zero dimension")));
  if (frame.stride < 4ull * frame.width)
    return std::unexpected(Error::frame(capture::Error::invalid_frame("stride smaller than width * 4")));
  // 64-bit: a tall frame with a wide stride would wrap in 32 bits and pass a short buffer.
  if (frame.pixels.size() < (static_cast<uint64_t>(frame.height) - 1) * frame.stride + 4ull * frame.width)
    return std::unexpected(Error::frame(capture::Error::invalid_frame("pixel buffer shorter than stride * height")));
  const uint32_t w = frame.width & ~1u;
  const uint32_t h = frame.height & ~1u;
  if (w == 0 || h == 0) return std::unexpected(Error::too_small(frame.width, frame.height));

  const Rect whole = Rect::whole(w, h);
  std::span<const Rect> rects = frame.dirty;
  if (w != source_width_ || h != source_height_ || frame.scale != source_scale_) {
    const Size out = output_size(w, h, frame.scale.has_value(), max_width_, max_height_, frame.scale.value_or(0.0f));
    source_width_ = w;
    source_height_ = h;
    source_scale_ = frame.scale;
    downscale_.reset();
    output_ = Planes(out.width, out.height);
    scratch_.assign(8 * static_cast<size_t>(w), 0);
    if (out != Size{w, h}) make_downscale(Planes(w, h));
    rects = std::span<const Rect>(&whole, 1);
  }

  // Each changed pixel is converted once: rectangles that overlap (a caret inside its word inside its
  // line) are joined first. Each is grown to even edges before, so every piece keeps whole 2 x 2
  // chroma blocks and converts to the same bytes as the rectangle it came from.
  changed_.clear();
  for (const Rect& r : rects) changed_.add(r.aligned_even(w, h));
  Planes& target = downscale_ ? downscale_->full : output_;
  const std::span<const Rect> pieces = changed_.rects();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (auto done = convert_region(frame, pieces[i], target); !done) {
      // The pieces converted before the failure still reach the output.
      if (downscale_) downscale_region(pieces.first(i));
      return std::unexpected(done.error());
    }
  }
  if (downscale_) downscale_region(pieces);
  return output_.view();
}

std::expected<void, Error> Converter::convert_region(const capture::Frame& frame, const Rect& rect, Planes& target) {
  const uint64_t stride = frame.stride;
  const uint32_t rows = rect.height();
  const uint64_t first = rect.y0 * stride + 4ull * rect.x0;
  const uint8_t* pixels = frame.pixels.data();
  if (frame.pixels.size() >= first + stride * rows)
    return convert_rows(pixels + first, frame.stride, rect.x0, rect.y0, rect.x1, rows, target);
  // The buffer's last row may stop right after its pixels: take the last two rows from a copy.
  if (rows > 2) {
    if (auto done = convert_rows(pixels + first, frame.stride, rect.x0, rect.y0, rect.x1, rows - 2, target); !done)
      return done;
  }
  const size_t band = 4ull * rect.width();
  std::memcpy(scratch_.data(), pixels + (rect.y1 - 2) * stride + 4ull * rect.x0, band);
  std::memcpy(scratch_.data() + band, pixels + (rect.y1 - 1) * stride + 4ull * rect.x0, band);
  return convert_rows(scratch_.data(), static_cast<uint32_t>(band), rect.x0, rect.y1 - 2, rect.x1, 2, target);
}

std::expected<void, Error> Converter::convert_rows(const uint8_t* bgra, uint32_t bgra_stride, uint32_t x0, uint32_t y0,
                                                   uint32_t x1, uint32_t rows, Planes& target) {
  const size_t ys = target.y_stride();
  const size_t cs = target.uv_stride();
  const size_t luma_at = y0 * ys + x0;
  const size_t chroma_at = (y0 / 2) * cs + x0 / 2;
  base::invariant(luma_at + ys * rows <= target.y.size() && chroma_at + cs * (rows / 2) <= target.u.size(),
                  "converted band outside its planes");
  const ColorTarget dst{std::span<uint8_t>(target.y).subspan(luma_at, ys * rows), static_cast<uint32_t>(ys),
                        std::span<uint8_t>(target.u).subspan(chroma_at, cs * (rows / 2)),
                        std::span<uint8_t>(target.v).subspan(chroma_at, cs * (rows / 2)), static_cast<uint32_t>(cs)};
  if (auto done = color_(bgra, bgra_stride, dst, x1 - x0, rows); !done)
    return std::unexpected(Error::yuv(done.error()));
  return {};
}

namespace {

// The output rectangle whose pixels read any of the source rectangle through `scaler`: an output
// pixel averages exactly the source pixels its span meets.
Rect map_through(const scale::PlaneScaler& scaler, const Rect& r) {
  return r.scaled(scaler.source_width(), scaler.source_height(), scaler.output_width(), scaler.output_height())
      .clamped(scaler.output_width(), scaler.output_height());
}

}  // namespace

void Converter::downscale_region(std::span<const Rect> rects) {
  Downscale& d = *downscale_;
  // Neighbouring pieces map onto shared output rows and columns: join them so each output pixel is
  // averaged once.
  luma_changed_.clear();
  chroma_changed_.clear();
  for (const Rect& r : rects) {
    luma_changed_.add(map_through(d.luma, r));
    chroma_changed_.add(map_through(d.chroma, Rect{r.x0 / 2, r.y0 / 2, r.x1 / 2, r.y1 / 2}));
  }
  for (const Rect& r : luma_changed_.rects())
    d.luma.scale_region(d.full.y, d.full.y_stride(), output_.y, output_.y_stride(), r);
  for (const Rect& r : chroma_changed_.rects()) {
    d.chroma.scale_region(d.full.u, d.full.uv_stride(), output_.u, output_.uv_stride(), r);
    d.chroma.scale_region(d.full.v, d.full.uv_stride(), output_.v, output_.uv_stride(), r);
  }
}

bool Converter::set_max(uint32_t max_width, uint32_t max_height) {
  max_width = std::max<uint32_t>(max_width, 2);
  max_height = std::max<uint32_t>(max_height, 2);
  if (max_width == max_width_ && max_height == max_height_) return false;
  max_width_ = max_width;
  max_height_ = max_height;
  if (source_width_ == 0) return false;
  const Size out = output_size(source_width_, source_height_, source_scale_.has_value(), max_width_, max_height_,
                               source_scale_.value_or(0.0f));
  if (out == Size{output_.width, output_.height}) return false;
  Planes full = downscale_ ? std::move(downscale_->full) : std::move(output_);
  downscale_.reset();
  if (out != Size{source_width_, source_height_}) {
    output_ = Planes(out.width, out.height);
    make_downscale(std::move(full));
    const Rect whole = Rect::whole(source_width_, source_height_);
    downscale_region({&whole, 1});
  } else {
    output_ = std::move(full);
  }
  return true;
}

}  // namespace quorvelin::convert
