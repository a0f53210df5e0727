#pragma once
// One capture step: take the newest frame without waiting, let the caller look at it, convert it.
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/capture/luma.h"
#include "quorvelin/convert/converter.h"

namespace quorvelin::convert {

using capture::LumaView;

namespace pipeline {

// Timings of a poll that brought a frame.
struct PollTimes {
  base::Duration convert{};  // in the converter
  base::Duration wait{};     // in the source's next_frame
};

class Pipeline {
 public:
  // The clock only measures the two steps; tests pass a manual one.
  explicit Pipeline(std::unique_ptr<capture::CaptureSource> source, base::Clock& clock = base::SteadyClock::instance())
      : source_(std::move(source)), clock_(&clock) {}

  // None when no new frame was ready. A capture error comes back as Error::Kind::Frame.
  template <class OnFrame>
  std::expected<std::optional<PollTimes>, Error> poll(OnFrame&& on_frame) {
    const base::Instant asked = clock_->now();
    auto next = source_->next_frame(base::Duration::zero());
    if (!next) return std::unexpected(Error::frame(std::move(next.error())));
    if (!next->has_value()) return std::optional<PollTimes>{};
    const capture::Frame& frame = **next;
    PollTimes times;
    times.wait = clock_->now() - asked;
    on_frame(frame);
    const base::Instant converting = clock_->now();
    if (auto converted = converter_.convert(frame); !converted) return std::unexpected(std::move(converted.error()));
    times.convert = clock_->now() - converting;
    return std::optional<PollTimes>{times};
  }

  // The converter's luma plane, none before the first frame.
  std::optional<LumaView> luma() const;

  Converter& converter() { return converter_; }
  const Converter& converter() const { return converter_; }
  capture::CaptureSource& source() { return *source_; }

 private:
  Converter converter_;
  std::unique_ptr<capture::CaptureSource> source_;
  base::Clock* clock_;
};

}  // namespace pipeline
}  // namespace quorvelin::convert
