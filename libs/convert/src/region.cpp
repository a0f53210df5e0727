#include "quorvelin/convert/region.h"

#include <algorithm>
#include <cstring>

#include "quorvelin/base/invariant.h"

namespace quorvelin::convert::region {

using capture::Rect;

void copy_rect(const media_types::I420Frame& source, Planes& destination, const Rect& rect) {
  if (rect.empty()) return;
  const size_t w = rect.width();
  // A rectangle outside either picture would read or write past a plane: a caller's bug, not input.
  base::invariant(rect.x1 <= destination.width && rect.y1 <= destination.height && rect.x1 <= source.width &&
                      rect.y1 <= source.height,
                  "copied rectangle outside the picture");
  base::invariant((rect.y1 - 1) * static_cast<size_t>(source.y_stride) + rect.x1 <= source.y.size(),
                  "source luma plane shorter than its size");
  for (size_t y = rect.y0; y < rect.y1; ++y)
    std::memcpy(destination.y.data() + y * destination.width + rect.x0, source.y.data() + y * source.y_stride + rect.x0,
                w);
  const size_t cw = w / 2;
  if (cw == 0 || rect.y1 / 2 <= rect.y0 / 2) return;
  base::invariant((rect.y1 / 2 - 1) * static_cast<size_t>(source.uv_stride) + rect.x0 / 2 + cw <= source.u.size() &&
                      source.v.size() == source.u.size(),
                  "source chroma plane shorter than its size");
  for (size_t c = rect.y0 / 2; c < rect.y1 / 2; ++c) {
    const size_t from = c * source.uv_stride + rect.x0 / 2;
    const size_t to = (destination.width * c) / 2 + rect.x0 / 2;
    std::memcpy(destination.u.data() + to, source.u.data() + from, cw);
    std::memcpy(destination.v.data() + to, source.v.data() + from, cw);
  }
}

std::optional<media_types::I420Frame> MaskedFrame::view() const {
  if (!planes_) return std::nullopt;
  return planes_->view();
}

void MaskedFrame::paint(const Rect& region) {
  Planes& p = *planes_;
  base::invariant(region.x0 <= p.width && region.x1 <= p.width && region.y0 <= p.height && region.y1 <= p.height,
                  "masked region outside the picture");
  if (region.empty()) return;
  const size_t w = region.width();
  for (size_t y = region.y0; y < region.y1; ++y) std::memset(p.y.data() + y * p.width + region.x0, 16, w);
  for (size_t c = region.y0 / 2; c < region.y1 / 2; ++c) {
    const size_t at = (p.width * c) / 2 + region.x0 / 2;
    std::memset(p.u.data() + at, 128, w / 2);
    std::memset(p.v.data() + at, 128, w / 2);
  }
}

bool MaskedFrame::update(const media_types::I420Frame& output, std::span<const Rect> changed,
                         std::optional<Rect> region) {
  const uint32_t w = output.width & ~1u;
  const uint32_t h = output.height & ~1u;
  bool result = false;
  bool paint_new = false;
  if (!planes_ || planes_->width != w || planes_->height != h) {
    planes_.emplace(w, h);
    copy_rect(output, *planes_, Rect::whole(w, h));
    region_.reset();
    if (region) paint_new = true;
    else result = true;
  } else if (region == region_) {
    // Same region as last time (or none both times): nothing to repaint.
  } else if (!region && region_) {
    copy_rect(output, *planes_, *region_);
    region_.reset();
    result = true;
  } else {
    if (region_) copy_rect(output, *planes_, *region_);
    paint_new = true;
  }
  if (paint_new) {
    paint(*region);
    region_ = region;
    result = true;
  }

  for (const Rect& c : changed) {
    const Rect r = c.aligned_even(w, h);
    if (r.empty()) continue;
    copy_outside(output, r, result);
  }
  return result;
}

void MaskedFrame::copy_outside(const media_types::I420Frame& output, const Rect& r, bool& changed) {
  const auto copy = [&](const Rect& band) {
    if (band.empty()) return;
    copy_rect(output, *planes_, band);
    changed = true;
  };
  if (!region_) return copy(r);
  const Rect& m = *region_;
  if (!r.overlaps(m)) return copy(r);
  const uint32_t top = std::max(m.y0, r.y0);
  const uint32_t bottom = std::min(r.y1, m.y1);
  copy(Rect{r.x0, r.y0, r.x1, top});
  copy(Rect{r.x0, bottom, r.x1, r.y1});
  copy(Rect{r.x0, top, std::min(std::max(m.x0, r.x0), r.x1), bottom});
  copy(Rect{std::max(r.x0, std::min(r.x1, m.x1)), top, r.x1, bottom});
}

media_types::I420Frame RegionCrop::crop(const media_types::I420Frame& output, const Rect& region, uint32_t max_width,
                                        uint32_t max_height) {
  base::invariant(region.x1 <= output.width && region.y1 <= output.height && region.x1 >= region.x0 + 2 &&
                      region.y1 >= region.y0 + 2,
                  "cropped region outside the picture or under 2x2");
  const uint32_t rw = region.width();
  const uint32_t rh = region.height();
  const double factor = std::min({static_cast<double>(max_width) / rw, static_cast<double>(max_height) / rh, 1.0});
  const auto side = [factor](uint32_t length) {
    return std::max<uint32_t>(static_cast<uint32_t>(length * factor + 0.000001) & ~1u, 2);
  };
  const Size out{side(rw), side(rh)};
  if (!planes_ || planes_->width != out.width || planes_->height != out.height) planes_.emplace(out.width, out.height);
  Planes& p = *planes_;

  const size_t luma_at = region.y0 * static_cast<size_t>(output.y_stride) + region.x0;
  const size_t chroma_at = (region.y0 / 2) * static_cast<size_t>(output.uv_stride) + region.x0 / 2;
  if (out == Size{rw, rh}) {
    for (size_t r = 0; r < rh; ++r)
      std::memcpy(p.y.data() + r * rw, output.y.data() + luma_at + r * output.y_stride, rw);
    base::invariant(chroma_at + (rh / 2 - 1) * static_cast<size_t>(output.uv_stride) + rw / 2 <= output.u.size(),
                    "source chroma plane shorter than its size");
    for (size_t r = 0; r < rh / 2; ++r) {
      std::memcpy(p.u.data() + r * (rw / 2), output.u.data() + chroma_at + r * output.uv_stride, rw / 2);
      std::memcpy(p.v.data() + r * (rw / 2), output.v.data() + chroma_at + r * output.uv_stride, rw / 2);
    }
  } else {
    if (!scalers_ || scaler_source_ != Size{rw, rh} || scaler_output_ != out) {
      scalers_.emplace(Scalers{scale::PlaneScaler(rw, rh, out.width, out.height),
                               scale::PlaneScaler(rw / 2, rh / 2, out.width / 2, out.height / 2)});
      scaler_source_ = Size{rw, rh};
      scaler_output_ = out;
    }
    scalers_->luma.scale_region(output.y.subspan(luma_at), output.y_stride, p.y, p.y_stride(),
                                Rect::whole(out.width, out.height));
    const Rect chroma = Rect::whole(out.width / 2, out.height / 2);
    scalers_->chroma.scale_region(output.u.subspan(chroma_at), output.uv_stride, p.u, p.uv_stride(), chroma);
    scalers_->chroma.scale_region(output.v.subspan(chroma_at), output.uv_stride, p.v, p.uv_stride(), chroma);
  }
  return p.view();
}

}  // namespace quorvelin::convert::region
