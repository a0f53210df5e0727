/*
 * Draws benchmark scenes on an X server's root window through xcb. The constructor connects,
 * paints a full page of pseudo-text, waits for the server, sets ok, and then hands the connection
 * and a copy of the Canvas to a thread. That thread redraws the chosen scene once per period until
 * the destructor sets stop_ and joins it. If the connection fails, ok stays false and no thread is
 * started.
 */
#include "x11_scenes.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorvelin::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kGlyphW = 8, kGlyphH = 16, kMargin = 20;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Draws pseudo-text (each character a few strokes picked by its code) with one GC per colour.
class Canvas {
 public:
  Canvas(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    ink_ = gc(0x202020);
    paper_ = gc(0xfafafa);
  }
  void clear(int x, int y, int w, int h) { fill(paper_, x, y, w, h); }
  // A character at column/row of the text grid.
  void glyph(int col, int row, uint32_t code) {
    const int x = kMargin + col * kGlyphW, y = kMargin + row * kGlyphH;
    clear(x, y, kGlyphW, kGlyphH);
    if (code % 7 == 0) return;  // a space
    std::vector<xcb_rectangle_t> strokes;
    for (int s = 0; s < 4; ++s) {
      // The multiply spreads the code's bits, so each of the four strokes reads its own 6-bit
      // slice: an odd slice gives a vertical stroke, an even one a horizontal stroke, and the rest
      // of the slice sets the offset inside the 8 x 16 cell.
      const uint32_t bits = (code * 2654435761u) >> (s * 6);
      if (bits & 1) strokes.push_back({int16_t(x + 1 + (bits >> 1) % 5), int16_t(y + 3), 1, 10});
      else strokes.push_back({int16_t(x + 1), int16_t(y + 3 + (bits >> 1) % 10), 6, 1});
    }
    xcb_poly_fill_rectangle(c_, root_, ink_, uint32_t(strokes.size()), strokes.data());
  }
  void line(int row, int cols, uint32_t seed) {
    for (int col = 0; col < cols; ++col) glyph(col, row, seed * 131u + uint32_t(col) * 17u + 1);
  }
  // Moves the text grid's rows [from, rows) up by `by` rows.
  void scroll(int rows, int cols, int by) {
    // Rows that scroll off lose their content, but the last `by` rows keep their old pixels until
    // the caller redraws them.
    xcb_copy_area(c_, root_, root_, ink_, int16_t(kMargin), int16_t(kMargin + by * kGlyphH), int16_t(kMargin),
                  int16_t(kMargin), uint16_t(cols * kGlyphW), uint16_t((rows - by) * kGlyphH));
  }
  void picture(int x, int y, int w, int h, uint32_t t) {
    pixels_.resize(size_t(w) * h);
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        const uint32_t u = uint32_t(col + 3 * t), v = uint32_t(row + 2 * t);
        // Packed as 0x00RRGGBB, 4 bytes per pixel, matching the byte length given to
        // xcb_put_image; the pattern shifts with `t`, so every frame differs.
        pixels_[size_t(row) * w + col] = ((u ^ v) & 0xff) << 16 | ((u * 3 + v) & 0xff) << 8 | ((v * 5) & 0xff);
      }
    // One request per band of rows, each under the request size limit.
    const int band = 32;
    // At 640 wide, each band of 32 rows is 640 * 32 * 4 = 81920 bytes.
    for (int row = 0; row < h; row += band) {
      const int n = std::min(band, h - row);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, ink_, uint16_t(w), uint16_t(n), int16_t(x), int16_t(y + row),
                    0, 24, uint32_t(size_t(w) * n * 4),
                    reinterpret_cast<const uint8_t*>(pixels_.data() + size_t(row) * w));
    }
  }
  // Waits until the server has drawn everything asked so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_gcontext_t gc(uint32_t rgb) {
    const xcb_gcontext_t g = xcb_generate_id(c_);
    // Exposures are off because the thread never reads events, so copy_area must not queue any.
    const uint32_t values[] = {rgb, 0};  // foreground, graphics exposures off
    xcb_create_gc(c_, g, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return g;
  }
  void fill(xcb_gcontext_t g, int x, int y, int w, int h) {
    const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(c_, root_, g, 1, &r);
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  // Both GCs are created in the constructor and shared by every copy of the Canvas.
  xcb_gcontext_t ink_ = 0, paper_ = 0;
  std::vector<uint32_t> pixels_;
};

}  // namespace

ScenePainter::ScenePainter(const std::string& display, Scene scene, int width, int height) {
  std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(display.c_str(), nullptr));
  if (xcb_connection_has_error(conn.get())) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data;
  Canvas canvas(conn.get(), screen->root);
  // At 1440 x 900 this gives (1440 - 40) / 8 = 175 columns and (900 - 40) / 16 = 53 rows.
  const int cols = (width - 2 * kMargin) / kGlyphW, rows = (height - 2 * kMargin) / kGlyphH;
  canvas.clear(0, 0, width, height);
  for (int row = 0; row < rows; ++row) canvas.line(row, cols, uint32_t(row));
  canvas.sync();
  ok_ = true;
  // The thread takes ownership of the connection, which is closed when the lambda is destroyed;
  // ok_ is already set before the thread starts.
  thread_ = std::thread([this, conn = std::move(conn), canvas, scene, cols, rows, width, height]() mutable {
    // Still also wakes every 1/30 s, but it draws nothing.
    const auto period = scene == Scene::Scroll ? 1000ms / 15 : scene == Scene::Typing ? 100ms : 1000ms / 30;
    auto next = std::chrono::steady_clock::now();
    uint32_t tick = 0;
    int col = 0, row = rows / 2;
    while (!stop_) {
      // The deadline advances by a fixed step from the start, so ticks do not drift; after a slow
      // tick the sleep returns at once.
      next += period;
      std::this_thread::sleep_until(next);
      ++tick;
      switch (scene) {
        case Scene::Still: break;
        case Scene::Scroll:
          canvas.scroll(rows, cols, 3);
          for (int r = rows - 3; r < rows; ++r) canvas.line(r, cols, uint32_t(r) + 3 * tick);
          break;
        case Scene::Typing:
          for (int k = 0; k < 3; ++k) {
            canvas.glyph(col, row, tick * 3 + uint32_t(k) + 1);
            // Typing starts at mid-screen; it wraps to the next row, and after the last row it
            // goes back to row 0.
            if (++col == cols) col = 0, row = row + 1 == rows ? 0 : row + 1;
          }
          break;
        // The picture is centred: at 1440 x 900 it sits at (400, 270).
        case Scene::Video: canvas.picture((width - 640) / 2, (height - 360) / 2, 640, 360, tick); break;
      }
      canvas.sync();
    }
  });
}

ScenePainter::~ScenePainter() {
  // The thread checks stop_ once per tick, so the join can wait up to one period plus one frame's
  // drawing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvelin::bench
