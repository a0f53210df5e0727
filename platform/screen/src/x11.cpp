#include "quorvelin/screen/x11.h"

#include "quorvelin/screen/pixels.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace quorvelin::screen {
namespace {

using Clock = std::chrono::steady_clock;

struct Monitor {
  uint32_t id = 0;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;
  bool builtin = false;
  uint32_t mirrors = 0;
};

struct MonitorList {
  std::vector<Monitor> monitors;  // the server's order
  const Monitor* find(uint32_t id) const {
    for (const auto& m : monitors)
      if (m.id == id) return &m;
    return nullptr;
  }
  uint32_t main() const {
    for (const auto& m : monitors)
      if (m.primary) return m.id;
    return monitors.empty() ? 0 : monitors.front().id;
  }
};

template <class T>
struct Freed {
  T* p;
  explicit Freed(T* v) : p(v) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

bool is_builtin_name(std::string_view name) {
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool has_randr_monitors(xcb_connection_t* c) {
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  Freed v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return v && (v->major_version > 1 || v->minor_version >= 5);
}

std::optional<MonitorList> query_monitors(xcb_connection_t* c, xcb_window_t root) {
  Freed reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!reply) return std::nullopt;
  MonitorList list;
  std::vector<std::pair<uint32_t, std::vector<MonitorOutput>>> described;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
    const auto* info = it.data;
    Monitor m;
    m.id = info->name;
    m.x = info->x;
    m.y = info->y;
    m.width = info->width;
    m.height = info->height;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    const int n = xcb_randr_monitor_info_outputs_length(info);
    std::vector<MonitorOutput> outs;
    for (int i = 0; i < n; ++i) {
      Freed out(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr));
      if (!out) continue;
      outs.push_back({std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.p)),
                                  size_t(xcb_randr_get_output_info_name_length(out.p))),
                      out->crtc});
    }
    described.emplace_back(m.id, std::move(outs));
    list.monitors.push_back(m);
  }
  const auto roles = monitor_roles(described);
  for (size_t i = 0; i < roles.size(); ++i) {
    list.monitors[i].mirrors = roles[i].mirrors;
    list.monitors[i].builtin = roles[i].builtin;
  }
  return list;
}

// The root window's pixels must be 32-bit words with red, green and blue where the rest of the
// program expects them (memory order B, G, R, x).
bool bgrx_screen(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
             v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    }
  }
  return false;
}

// The stream's persistent image, lent to the output as each sample's pixels.
class PersistentImage final : public ImageBuffer {
 public:
  uint32_t pixel_format() const override { return kPixelFormatBGRA; }
  std::optional<LockedImage> lock_read_only() override {
    return LockedImage{pixels.data(), width, height, width * 4, pixels.size()};
  }
  void unlock() override {}
  std::vector<uint8_t> pixels;
  size_t width = 0, height = 0;
};

struct Box {
  uint32_t x, y, w, h;
};

class X11Stream final : public Stream {
 public:
  X11Stream(std::string display_name, std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& config,
            std::shared_ptr<StreamOutput> delegate)
      : display_name_(std::move(display_name)),
        filter_(std::move(filter)),
        interval_(config.minimum_frame_interval),
        delegate_(std::move(delegate)) {}

  ~X11Stream() override {
    halt();
    release();
  }

  std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                             std::shared_ptr<dispatch::SerialQueue> queue) override {
    if (type != OutputType::Screen)
      return std::unexpected(SystemError{1, "an X11 stream has no sound output"});
    output_ = std::move(output);
    queue_ = std::move(queue);
    return {};
  }

  void start(dispatch::Completer<std::optional<SystemError>> done) override {
    if (auto failed = open(); failed) {
      release();
      done(std::move(failed));
      return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    done(std::nullopt);
  }

  // The stream follows the monitor's own size; a new configuration makes it look again.
  void update_configuration(const StreamConfiguration& configuration) override {
    interval_ = configuration.minimum_frame_interval;
    recheck_ = true;
    poke();
  }

  void stop(dispatch::Completer<std::optional<SystemError>> done) override {
    halt();
    done(std::nullopt);
  }

 private:
  std::optional<SystemError> open() {
    int screen_number = 0;
    conn_ = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
    if (xcb_connection_has_error(conn_)) return SystemError{1, "cannot connect to the X server"};
    xcb_prefetch_extension_data(conn_, &xcb_shm_id);
    xcb_prefetch_extension_data(conn_, &xcb_damage_id);
    xcb_prefetch_extension_data(conn_, &xcb_xfixes_id);
    xcb_prefetch_extension_data(conn_, &xcb_randr_id);
    const xcb_screen_t* screen = screen_of(conn_, screen_number);
    if (!screen) return SystemError{2, "the X server has no such screen"};
    root_ = screen->root;
    if (!bgrx_screen(conn_, screen))
      return SystemError{3, "the X server's screen is not 32-bit TrueColor with red 0xff0000, green 0xff00, blue 0xff"};
    const std::pair<xcb_extension_t*, const char*> needed[] = {
        {&xcb_shm_id, "MIT-SHM"}, {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}};
    for (const auto& [ext, name] : needed) {
      const auto* data = xcb_get_extension_data(conn_, ext);
      if (!data || !data->present) return SystemError{4, fmt::format("the X server lacks {}", name)};
    }
    if (!has_randr_monitors(conn_)) return SystemError{4, "the X server lacks RandR 1.5"};
    damage_event_ = xcb_get_extension_data(conn_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    randr_event_ = xcb_get_extension_data(conn_, &xcb_randr_id)->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
    Freed shm(xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
    Freed damage(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    Freed fixes(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    if (!shm || !damage || !fixes) return SystemError{4, "the X server's SHM, DAMAGE or XFIXES did not answer"};

    if (!locate()) return SystemError{5, "the display can't be found on the X server"};
    if (!resize_segment()) return SystemError{6, "shared memory with the X server failed"};

    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_randr_select_input(conn_, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    damage_ = xcb_generate_id(conn_);
    xcb_damage_create(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    region_ = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, region_, 0, nullptr);
    xcb_flush(conn_);
    return std::nullopt;
  }

  // Finds the monitor and the part of the root window it covers; false when it is gone.
  bool locate() {
    auto list = query_monitors(conn_, root_);
    Freed geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr));
    if (!list || !geo) return false;
    const Monitor* m = list->find(filter_->display_id);
    if (!m) return false;
    const int32_t x0 = std::max<int32_t>(m->x, 0), y0 = std::max<int32_t>(m->y, 0);
    const int32_t x1 = std::min<int32_t>(m->x + int32_t(m->width), geo->width);
    const int32_t y1 = std::min<int32_t>(m->y + int32_t(m->height), geo->height);
    if (x1 <= x0 || y1 <= y0) return false;
    area_ = Box{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
    return true;
  }

  // One shared segment the size of the monitor, for the server to write grabs into.
  bool resize_segment() {
    drop_segment();
    const size_t bytes = size_t(area_.w) * area_.h * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    seg_ = xcb_generate_id(conn_);
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, uint32_t(id), 0));
    shmctl(id, IPC_RMID, nullptr);  // goes away once both sides detach
    shm_addr_ = static_cast<uint8_t*>(addr);
    if (err) {
      std::free(err);
      seg_ = 0;
      return false;
    }
    image_.width = area_.w;
    image_.height = area_.h;
    image_.pixels.assign(bytes, 0);
    whole_ = true;
    return true;
  }

  void drop_segment() {
    if (seg_) xcb_shm_detach(conn_, seg_);
    seg_ = 0;
    if (shm_addr_) shmdt(shm_addr_);
    shm_addr_ = nullptr;
  }

  void poke() {
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
  }

  void halt() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    poke();
    thread_.join();
  }

  void release() {
    if (!conn_) return;
    if (!xcb_connection_has_error(conn_)) {
      if (damage_) xcb_damage_destroy(conn_, damage_);
      if (region_) xcb_xfixes_destroy_region(conn_, region_);
      drop_segment();
      xcb_flush(conn_);
    } else if (shm_addr_) {
      shmdt(shm_addr_);
      shm_addr_ = nullptr;
    }
    xcb_disconnect(conn_);
    conn_ = nullptr;
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-capture");
    bool damaged = true;  // the first sample is the whole monitor
    auto next_allowed = Clock::now();
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == damage_event_) damaged = true;
        else if (type == randr_event_ || type == XCB_CONFIGURE_NOTIFY) recheck_ = true;
        std::free(ev);
      }
      if (stopping_) return;
      if (xcb_connection_has_error(conn_)) {
        delegate_->did_stop(SystemError{1, "the connection to the X server was lost"});
        return;
      }
      if (recheck_.exchange(false)) {
        const Box before = area_;
        if (!locate()) {
          delegate_->did_stop(SystemError{2, "the display is no longer on the X server"});
          return;
        }
        if (area_.x != before.x || area_.y != before.y || area_.w != before.w || area_.h != before.h) {
          if (!resize_segment()) {
            delegate_->did_stop(SystemError{3, "shared memory with the X server failed"});
            return;
          }
          damaged = true;
        }
      }
      const auto now = Clock::now();
      if (damaged && now >= next_allowed) {
        damaged = false;
        next_allowed = now + std::chrono::duration_cast<Clock::duration>(interval_.load());
        sample();
        continue;
      }
      int timeout = -1;
      if (damaged)
        timeout = int(std::chrono::ceil<std::chrono::milliseconds>(next_allowed - now).count());
      xcb_flush(conn_);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  // Reads what changed since the last sample and hands it to the output.
  void sample() {
    xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
    Freed fetched(xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, region_), nullptr));
    std::vector<Box> boxes;
    const bool whole = whole_;
    if (fetched && !whole) {
      const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(fetched.p);
      const int n = xcb_xfixes_fetch_region_rectangles_length(fetched.p);
      for (int i = 0; i < n; ++i) {
        // Into monitor coordinates, clipped to the monitor.
        const int64_t x0 = std::max<int64_t>(r[i].x, area_.x), y0 = std::max<int64_t>(r[i].y, area_.y);
        const int64_t x1 = std::min<int64_t>(int64_t(r[i].x) + r[i].width, int64_t(area_.x) + area_.w);
        const int64_t y1 = std::min<int64_t>(int64_t(r[i].y) + r[i].height, int64_t(area_.y) + area_.h);
        if (x1 <= x0 || y1 <= y0) continue;
        boxes.push_back(Box{uint32_t(x0 - area_.x), uint32_t(y0 - area_.y), uint32_t(x1 - x0), uint32_t(y1 - y0)});
      }
    }
    if (whole) boxes.assign(1, Box{0, 0, area_.w, area_.h});
    if (boxes.empty()) return;  // the damage lay on other monitors

    // The output hears of exactly the boxes that changed, however many; only the reading is
    // coarser when the list is long.
    const std::vector<Box> reads = read_boxes(boxes);

    // All requests first, then the replies; the reads fit the segment side by side.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    std::vector<size_t> offsets;
    size_t offset = 0;
    for (const Box& b : reads) {
      offsets.push_back(offset);
      cookies.push_back(xcb_shm_get_image(conn_, root_, int16_t(area_.x + b.x), int16_t(area_.y + b.y), uint16_t(b.w),
                                          uint16_t(b.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, uint32_t(offset)));
      offset += size_t(b.w) * b.h * 4;
    }
    bool failed = false;
    for (size_t i = 0; i < reads.size(); ++i) {
      xcb_generic_error_t* err = nullptr;
      Freed reply(xcb_shm_get_image_reply(conn_, cookies[i], &err));
      if (err || !reply) {
        std::free(err);
        failed = true;
        continue;
      }
      store(reads[i], shm_addr_ + offsets[i]);
    }
    if (failed) {
      // Usually a size change racing the grab: look again and read everything once it settles.
      recheck_ = true;
      whole_ = true;
      return;
    }
    whole_ = false;
    if (!output_ || !queue_) return;

    std::optional<Value> dirty;
    if (!whole) {
      std::vector<Value> items;
      for (const Box& b : boxes) items.push_back(rect_value(b.x, b.y, b.w, b.h));
      dirty = Value::array(std::move(items));
    }
    std::vector<std::pair<std::string, Value>> fields;
    fields.emplace_back(std::string(kStatusKey), Value::of(double(FrameStatus::Complete)));
    if (dirty) fields.emplace_back(std::string(kDirtyRectsKey), std::move(*dirty));
    SampleBuffer buffer;
    buffer.attachments = std::vector<Value>{Value::dictionary(std::move(fields))};
    buffer.image = &image_;
    queue_->sync([&] { output_->did_output_sample(buffer, OutputType::Screen); });
  }

  // The image is opaque: the server leaves the padding byte 0.
  void store(const Box& b, const uint8_t* src) {
    const size_t stride = size_t(area_.w) * 4;
    uint8_t* dst = image_.pixels.data() + size_t(b.y) * stride + size_t(b.x) * 4;
    if (b.w == area_.w) {
      copy_opaque(dst, src, size_t(b.w) * b.h);
      return;
    }
    for (uint32_t y = 0; y < b.h; ++y) copy_opaque(dst + y * stride, src + size_t(y) * b.w * 4, b.w);
  }

  // At most kMaxReads grabs per sample: a long list keeps its first boxes and reads the rest as
  // their bounding box, or everything as one box when that would not fit the segment.
  std::vector<Box> read_boxes(const std::vector<Box>& boxes) const {
    if (boxes.size() <= kMaxReads) return boxes;
    auto bound = [](Box a, const Box& b) {
      const uint32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
      a.x = std::min(a.x, b.x);
      a.y = std::min(a.y, b.y);
      a.w = x1 - a.x;
      a.h = y1 - a.y;
      return a;
    };
    std::vector<Box> reads(boxes.begin(), boxes.begin() + (kMaxReads - 1));
    Box rest = boxes[kMaxReads - 1];
    for (size_t i = kMaxReads; i < boxes.size(); ++i) rest = bound(rest, boxes[i]);
    reads.push_back(rest);
    size_t pixels = 0;
    for (const Box& b : reads) pixels += size_t(b.w) * b.h;
    if (pixels <= size_t(area_.w) * area_.h) return reads;
    Box all = boxes.front();
    for (const Box& b : boxes) all = bound(all, b);
    return {all};
  }

  static constexpr size_t kMaxReads = 32;

  std::string display_name_;
  std::shared_ptr<const ContentFilter> filter_;
  std::atomic<std::chrono::nanoseconds> interval_;
  std::shared_ptr<StreamOutput> delegate_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<dispatch::SerialQueue> queue_;

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  uint8_t damage_event_ = 0, randr_event_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* shm_addr_ = nullptr;
  Box area_{0, 0, 0, 0};
  PersistentImage image_;
  bool whole_ = true;

  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> recheck_{false};
  std::thread thread_;
};

}  // namespace

std::vector<MonitorRole> monitor_roles(const std::vector<std::pair<uint32_t, std::vector<MonitorOutput>>>& monitors) {
  std::vector<MonitorRole> roles;
  std::vector<std::pair<uint32_t, uint32_t>> crtcs;  // (monitor id, crtc) of the monitors before
  for (const auto& [id, outputs] : monitors) {
    MonitorRole role;
    for (const auto& out : outputs) {
      if (is_builtin_name(out.name)) role.builtin = true;
      if (out.crtc == 0 || role.mirrors) continue;
      for (const auto& [earlier, crtc] : crtcs) {
        if (crtc == out.crtc) {
          role.mirrors = earlier;
          break;
        }
      }
    }
    for (const auto& out : outputs)
      if (out.crtc) crtcs.emplace_back(id, out.crtc);
    roles.push_back(role);
  }
  return roles;
}

struct X11System::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }
};

X11System::X11System(std::string display_name) : display_name_(std::move(display_name)) {}
X11System::~X11System() = default;

namespace {
// A fresh monitor list over the system's query connection, reconnecting after a lost one.
std::expected<MonitorList, int64_t> monitors_of(X11System::Impl& impl, const std::string& name) {
  if (impl.conn && xcb_connection_has_error(impl.conn)) {
    xcb_disconnect(impl.conn);
    impl.conn = nullptr;
  }
  if (!impl.conn) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return std::unexpected(X11System::kNoConnection);
    }
    const xcb_screen_t* screen = screen_of(c, number);
    if (!screen || !has_randr_monitors(c)) {
      xcb_disconnect(c);
      return std::unexpected(screen ? X11System::kNoRandr : X11System::kNoConnection);
    }
    impl.conn = c;
    impl.root = screen->root;
  }
  auto list = query_monitors(impl.conn, impl.root);
  if (!list) return std::unexpected(X11System::kQueryFailed);
  return std::move(*list);
}
}  // namespace

namespace {
// The monitor list through the system's query connection, under its lock.
std::expected<MonitorList, int64_t> snapshot(std::mutex& mutex, std::unique_ptr<X11System::Impl>& impl,
                                             const std::string& name) {
  std::lock_guard lock(mutex);
  if (!impl) impl = std::make_unique<X11System::Impl>();
  return monitors_of(*impl, name);
}
}  // namespace

std::expected<std::vector<uint32_t>, int64_t> X11System::active_displays(size_t room) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return std::unexpected(list.error());
  std::vector<uint32_t> ids;
  for (const auto& m : list->monitors)
    if (ids.size() < room) ids.push_back(m.id);
  return ids;
}

uint32_t X11System::main_display() {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return 0;
  return list->main();
}

uint32_t X11System::mirrors_display(uint32_t display) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return 0;
  const Monitor* m = list->find(display);
  return m ? m->mirrors : 0;
}

bool X11System::is_builtin(uint32_t display) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return false;
  const Monitor* m = list->find(display);
  return m && m->builtin;
}

std::optional<ModeSize> X11System::display_mode(uint32_t display) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return std::nullopt;
  const Monitor* m = list->find(display);
  if (!m) return std::nullopt;
  return ModeSize{m->width, m->height};
}

// X11 has no separate point space: a point is a pixel.
PointRect X11System::display_bounds(uint32_t display) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return PointRect{};
  const Monitor* m = list->find(display);
  if (!m) return {};
  return PointRect{double(m->x), double(m->y), double(m->width), double(m->height)};
}

void X11System::shareable_content(dispatch::Completer<ContentAnswer> done) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) {
    done(std::unexpected(SystemError{list.error(), "the X server's monitors cannot be listed"}));
    return;
  }
  ShareableContent content;
  for (const auto& m : list->monitors) content.displays.push_back({m.id, m.width, m.height});
  done(std::move(content));
}

std::unique_ptr<Stream> X11System::create_stream(std::shared_ptr<const ContentFilter> filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamOutput> delegate) {
  return std::make_unique<X11Stream>(display_name_, std::move(filter), configuration, std::move(delegate));
}

}  // namespace quorvelin::screen
