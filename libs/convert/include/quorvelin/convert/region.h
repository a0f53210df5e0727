#pragma once
// Pieces around the converter for a video region sent on a second track: the main picture with the
// region painted black, the region cut out and scaled down, and the rectangle copy both use.
#include <cstdint>
#include <optional>
#include <span>

#include "quorvelin/capture/capture.h"
#include "quorvelin/convert/converter.h"
#include "quorvelin/convert/planes.h"
#include "quorvelin/convert/scale.h"
#include "quorvelin/media_types/i420.h"

namespace quorvelin::convert::region {

// Copies the rectangle's luma rows and the matching chroma rows to the same place in `destination`.
// The rectangle must lie inside both pictures.
void copy_rect(const media_types::I420Frame& source, Planes& destination, const capture::Rect& rect);

// A full-size copy of the converted picture with one region painted black, kept up to date from the
// changed rectangles.
class MaskedFrame {
 public:
  // `changed` and `region` are in output pixels; the region must lie inside the even output size.
  // True when the masked copy changed.
  bool update(const media_types::I420Frame& output, std::span<const capture::Rect> changed,
              std::optional<capture::Rect> region);
  std::optional<media_types::I420Frame> view() const;

 private:
  void paint(const capture::Rect& region);
  void copy_outside(const media_types::I420Frame& output, const capture::Rect& rect, bool& changed);

  std::optional<Planes> planes_;
  std::optional<capture::Rect> region_;
};

// A region of the converted picture, scaled down to fit a maximum size.
class RegionCrop {
 public:
  // The region (output pixels, at least 2 x 2) must lie inside the output. Lent until the next crop.
  media_types::I420Frame crop(const media_types::I420Frame& output, const capture::Rect& region, uint32_t max_width,
                              uint32_t max_height);

 private:
  struct Scalers {
    scale::PlaneScaler luma;
    scale::PlaneScaler chroma;
  };
  std::optional<Scalers> scalers_;
  Size scaler_source_;
  Size scaler_output_;
  std::optional<Planes> planes_;
};

}  // namespace quorvelin::convert::region
