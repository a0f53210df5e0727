#pragma once
// A screen source that draws reproducible test scenes, so the whole share road runs without a display.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"

namespace quorvelin::capture::synthetic {

enum class Scenario : uint8_t { Static = 0, Scroll = 1, Typing = 2, Video = 3, Mixed = 4 };

// The lower-case name ("static", "scroll", "typing", "video", "mixed").
std::string_view to_string(Scenario scenario);
std::optional<Scenario> scenario_from_name(std::string_view name);

// The shared 32-bit mixing step of every hash the scenes use.
constexpr uint32_t mix(uint32_t v) {
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 12;
  return v;
}

class Synthetic final : public CaptureSource {
 public:
  static constexpr size_t kDirtyCapacity = 16;
  static constexpr uint32_t kTextureSize = 512;

  // Draws the first picture. `clock` must outlive the source.
  static std::expected<std::unique_ptr<Synthetic>, Error> create(Scenario scenario, uint32_t width, uint32_t height,
                                                                 base::Clock& clock = base::SteadyClock::instance());

  FrameResult next_frame(base::Duration wait) override;
  std::string description() const override;
  Activity activity() const override;
  uint64_t restarts() const override { return 0; }

  // Pixels per point reported with every frame; none by default (only values above 1.01 are reported).
  void set_scale(std::optional<float> scale);

  Scenario scenario() const { return scenario_; }
  uint64_t frame_index() const { return frame_index_; }
  Rect video_box() const { return video_box_; }
  // Steps per period of the scene; zero for "static".
  base::Duration period() const;

 private:
  Synthetic(Scenario scenario, uint32_t width, uint32_t height, base::Clock& clock);

  void draw_first_picture();
  void draw_document_row(uint32_t y, uint32_t doc_row);
  void draw_glyph_row(uint8_t* row, uint32_t cell_x, uint32_t hash, uint32_t r) const;
  void build_texture();
  void draw_video_box(uint64_t step);
  void advance_to(uint64_t n);
  void advance_scroll(uint64_t steps);
  void advance_typing(uint64_t steps, uint64_t n);
  void paint_typing_cell(uint32_t x, uint32_t y, uint64_t n);
  void next_typing_position(uint32_t& x, uint32_t& y) const;
  void add_dirty(const Rect& r);
  Frame hand_out();

  base::Clock& clock_;
  Scenario scenario_;
  uint32_t width_;
  uint32_t height_;
  uint32_t stride_;
  uint32_t header_;
  uint32_t margin_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> texture_;  // kTextureSize x kTextureSize BGRA, video scenes only
  std::array<Rect, kDirtyCapacity> dirty_{};
  size_t dirty_len_ = 0;
  std::optional<Rect> moved_;
  std::optional<Rect> new_content_;
  base::Instant start_{};
  uint64_t frame_index_ = 0;
  uint32_t cursor_x_;
  uint32_t cursor_y_;
  uint64_t typing_cycle_ = 1;  // cells the cursor visits before it returns to a position
  Rect video_box_{};
  uint32_t merged_ = 0;
  uint32_t scrolled_ = 0;
  bool started_ = false;
  std::optional<float> scale_;
};

}  // namespace quorvelin::capture::synthetic
