#include "quorvelin/screen/x11.h"

#include "frame_queue.h"
#include "quorvelin/base/rect.h"
#include "quorvelin/screen/pixels.h"
#include "x11_error.h"
#include "xcb_handles.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

#include "quorvelin/base/thread.h"
#include "quorvelin/base/unique_fd.h"

#include <fmt/format.h>

namespace quorvelin::screen {
namespace {

using base::Rect;
using Damage = xcb::ServerObject<&xcb_damage_destroy>;
using FixesRegion = xcb::ServerObject<&xcb_xfixes_destroy_region>;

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
  xcb::Owned<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return v && (v->major_version > 1 || v->minor_version >= 5);
}

std::optional<MonitorList> query_monitors(xcb_connection_t* c, xcb_window_t root) {
  xcb::Owned<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!reply) return std::nullopt;
  MonitorList list;
  std::vector<std::pair<uint32_t, std::vector<MonitorOutput>>> described;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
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
      xcb::Owned<xcb_randr_get_output_info_reply_t> out(
          xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr));
      if (!out) continue;
      outs.push_back({std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get())),
                                  size_t(xcb_randr_get_output_info_name_length(out.get()))),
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

// A sample and its attachments, rewritten in place for each sample: the rectangle dictionaries
// (keys and all) stay from one sample to the next and the ones not needed wait aside, so a steady
// stream allocates nothing for them.
class SampleInfo {
 public:
  SampleInfo() {
    sample_.attachments.emplace().push_back(
        Value::dictionary({{std::string(kStatusKey), Value::of(double(FrameStatus::Complete))},
                           {std::string(kDirtyRectsKey), Value::array({})}}));
  }
  // A complete sample of `image`: the dirty list holds `boxes`, or is left out when the whole
  // image changed.
  const SampleBuffer& update(ImageBuffer& image, std::span<const Rect> boxes, bool whole) {
    sample_.image = &image;
    Value& info = sample_.attachments->front();
    const bool listed = info.keys.size() == 2;
    if (whole && listed) {
      off_list_ = std::move(info.items.back());
      info.items.pop_back();
      info.keys.pop_back();
    } else if (!whole && !listed) {
      info.keys.emplace_back(kDirtyRectsKey);
      info.items.push_back(std::move(off_list_));
    }
    if (!whole) fill(info.items.back().items, boxes);
    return sample_;
  }

 private:
  void fill(std::vector<Value>& items, std::span<const Rect> boxes) {
    while (items.size() > boxes.size()) {
      spare_.push_back(std::move(items.back()));
      items.pop_back();
    }
    while (items.size() < boxes.size()) {
      if (spare_.empty()) {
        items.push_back(rect_value(0, 0, 0, 0));
      } else {
        items.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      // rect_value's order: X, Y, Width, Height.
      std::vector<Value>& edges = items[i].items;
      const Rect& b = boxes[i];
      edges[0].number = b.x0;
      edges[1].number = b.y0;
      edges[2].number = b.width();
      edges[3].number = b.height();
    }
  }

  SampleBuffer sample_;
  Value off_list_ = Value::array({});  // the dirty list while a whole sample leaves it out
  std::vector<Value> spare_;
};

// A rectangle given by a corner that may lie left of or above the origin, with that part cut off.
Rect nonnegative(int64_t x, int64_t y, int64_t width, int64_t height) {
  const auto edge = [](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max())); };
  return Rect{edge(x), edge(y), edge(x + width), edge(y + height)};
}

// What a stream holds on the server (at namespace scope: clang before 17 cannot use a nested
// struct's member initialisers inside the enclosing class). Members go in reverse: the damage object, the region and
// the shared segment are destroyed before the connection closes.
struct X11Session {
  xcb::Connection conn;
  xcb_window_t root = 0;
  uint8_t damage_event = 0, randr_event = 0;
  std::optional<xcb::SharedSegment> segment;
  std::vector<xcb::ShmSeg> image_segments;  // the server's attachments of the queued images
  FixesRegion region;
  Damage damage;
};

class X11Stream final : public Stream {
 public:
  X11Stream(std::string display_name, std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& config,
            std::shared_ptr<StreamOutput> delegate, base::Clock& clock)
      : display_name_(std::move(display_name)),
        filter_(std::move(filter)),
        interval_(config.minimum_frame_interval),
        delegate_(std::move(delegate)),
        clock_(clock) {}

  ~X11Stream() override { halt(); }

  std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                             std::shared_ptr<dispatch::SerialQueue> queue) override {
    if (type != OutputType::Screen) return std::unexpected(X11Error(X11Error::Kind::NoSoundOutput).system_error());
    output_ = std::move(output);
    queue_ = std::move(queue);
    return {};
  }

  void start(dispatch::Completer<std::optional<SystemError>> done) override {
    if (auto failed = open(); failed) {
      x_.reset();
      done(failed->system_error());
      return;
    }
    // Both can be refused at the limits of the process (descriptors, threads, memory): the start
    // fails with the system's reason instead of ending the process.
    wake_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) {
      const int error = errno;
      x_.reset();
      done(X11Error::no_resources(fmt::format("out of file descriptors (eventfd: {})", std::strerror(error)))
               .system_error());
      return;
    }
    try {
      thread_ = base::start_thread([this] { run(); });
    } catch (const std::exception& e) {
      wake_ = base::UniqueFd();
      x_.reset();
      done(X11Error::no_resources(base::failure_text(e, "")).system_error());
      return;
    }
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
  std::optional<X11Error> open() {
    using Kind = X11Error::Kind;
    int screen_number = 0;
    X11Session& x = x_.emplace();
    x.conn = xcb::connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
    xcb_connection_t* c = x.conn.get();
    if (xcb_connection_has_error(c)) return Kind::CannotConnect;
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    const xcb_screen_t* screen = screen_of(c, screen_number);
    if (!screen) return Kind::NoSuchScreen;
    x.root = screen->root;
    if (!bgrx_screen(c, screen)) return Kind::NotBgrx;
    const std::pair<xcb_extension_t*, const char*> needed[] = {
        {&xcb_shm_id, "MIT-SHM"}, {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}};
    for (const auto& [ext, name] : needed) {
      const auto* data = xcb_get_extension_data(c, ext);
      if (!data || !data->present) return X11Error::missing_extension(name);
    }
    if (!has_randr_monitors(c)) return Kind::NoRandr;
    x.damage_event = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    x.randr_event = xcb_get_extension_data(c, &xcb_randr_id)->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
    xcb::Owned<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    xcb::Owned<xcb_damage_query_version_reply_t> damage(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    xcb::Owned<xcb_xfixes_query_version_reply_t> fixes(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!shm || !damage || !fixes) return Kind::ExtensionsSilent;

    if (!locate()) return Kind::DisplayNotFound;
    if (!resize_segment()) return Kind::SharedMemoryFailed;

    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, x.root, XCB_CW_EVENT_MASK, &mask);
    xcb_randr_select_input(c, x.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    x.damage = Damage(c, xcb_generate_id(c));
    xcb_damage_create(c, x.damage.id(), x.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    x.region = FixesRegion(c, xcb_generate_id(c));
    xcb_xfixes_create_region(c, x.region.id(), 0, nullptr);
    xcb_flush(c);
    return std::nullopt;
  }

  // Finds the monitor and the part of the root window it covers; false when it is gone.
  bool locate() {
    xcb_connection_t* c = x_->conn.get();
    auto list = query_monitors(c, x_->root);
    xcb::Owned<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, x_->root), nullptr));
    if (!list || !geo) return false;
    const Monitor* m = list->find(filter_->display_id);
    if (!m) return false;
    const Rect area = nonnegative(m->x, m->y, m->width, m->height).intersection(Rect::whole(geo->width, geo->height));
    if (area.empty()) return false;
    area_ = area;
    return true;
  }

  // One shared segment the size of the monitor, for the server to write grabs into. The old one
  // goes first.
  bool resize_segment() {
    x_->segment.reset();
    const size_t bytes = size_t(area_.area()) * 4;
    x_->segment = xcb::SharedSegment::create(x_->conn.get(), bytes);
    if (!x_->segment) return false;
    x_->image_segments.clear();
    images_.reset(area_.width(), area_.height(), [this](size_t n) { return shared_image(n); });
    whole_ = true;
    return true;
  }

  // Image memory the server writes whole rows into; the heap when the system refuses more
  // shared memory (those images are read through the segment).
  ImageMemory shared_image(size_t bytes) {
    auto memory = xcb::SharedMemory::create(x_->conn.get(), bytes);
    if (!memory) return {};
    const uint32_t seg = memory->seg.id();
    x_->image_segments.push_back(std::move(memory->seg));
    return {{memory->mapping.release(), [](uint8_t* p) { shmdt(p); }}, seg};
  }

  void poke() {
    if (wake_.get() >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
  }

  void halt() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    poke();
    thread_.join();
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-capture");
    xcb_connection_t* c = x_->conn.get();
    bool damaged = true;  // the first sample is the whole monitor
    auto next_allowed = clock_.now();
    for (;;) {
      while (auto ev = xcb::Owned<xcb_generic_event_t>(xcb_poll_for_event(c))) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == x_->damage_event) damaged = true;
        else if (type == x_->randr_event || type == XCB_CONFIGURE_NOTIFY) recheck_ = true;
      }
      if (stopping_) return;
      if (xcb_connection_has_error(c)) {
        delegate_->did_stop(X11Error(X11Error::Kind::ConnectionLost).system_error());
        return;
      }
      if (recheck_.exchange(false)) {
        const Rect before = area_;
        if (!locate()) {
          delegate_->did_stop(X11Error(X11Error::Kind::DisplayGone).system_error());
          return;
        }
        if (area_ != before) {
          if (!resize_segment()) {
            delegate_->did_stop(X11Error(X11Error::Kind::SharedMemoryFailed).system_error());
            return;
          }
          damaged = true;
        }
      }
      const auto now = clock_.now();
      if (damaged && now >= next_allowed) {
        damaged = false;
        next_allowed = now + std::chrono::duration_cast<base::Duration>(interval_.load());
        // A failed grab may have taken an image the output claimed: the next sample comes soon.
        if (!sample()) damaged = true;
        continue;
      }
      int timeout = -1;
      if (damaged) timeout = int(std::chrono::ceil<std::chrono::milliseconds>(next_allowed - now).count());
      xcb_flush(c);
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  // Reads what changed since the last sample and hands it to the output; false when the reading
  // failed.
  bool sample() {
    const bool whole = whole_;
    if (!collect_boxes(whole)) return true;  // the damage lay on other monitors
    // The output hears of exactly the boxes that changed, however many; only the reading is
    // coarser when the list is long.
    read_boxes();
    QueuedImage& image = images_.begin(reads_);
    if (!grab(image)) {
      // Usually a size change racing the grab: look again and read everything once it settles.
      images_.abandon(image);
      recheck_ = true;
      whole_ = true;
      return false;
    }
    images_.commit(image, reads_);
    whole_ = false;
    if (!output_ || !queue_) return true;
    const SampleBuffer& sample = info_.update(image, boxes_, whole);
    queue_->sync([&] { output_->did_output_sample(sample, OutputType::Screen); });
    return true;
  }

  // The damage since the last sample as boxes in the monitor's coordinates (the whole monitor
  // when `whole`); false when none of it lies on the monitor.
  bool collect_boxes(bool whole) {
    xcb_connection_t* c = x_->conn.get();
    xcb_damage_subtract(c, x_->damage.id(), XCB_NONE, x_->region.id());
    xcb::Owned<xcb_xfixes_fetch_region_reply_t> fetched(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, x_->region.id()), nullptr));
    boxes_.clear();
    if (whole) {
      boxes_.push_back(Rect::whole(area_.width(), area_.height()));
      return true;
    }
    if (!fetched) return false;
    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(fetched.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(fetched.get());
    for (int i = 0; i < n; ++i) {
      // Clipped to the monitor, into its coordinates.
      const Rect b = nonnegative(r[i].x, r[i].y, r[i].width, r[i].height).intersection(area_);
      if (b.empty()) continue;
      boxes_.push_back(Rect{b.x0 - area_.x0, b.y0 - area_.y0, b.x1 - area_.x0, b.y1 - area_.y0});
    }
    return !boxes_.empty();
  }

  // Reads every box of reads_ into `image`; false when a read failed. All requests first, then
  // the replies. Whole rows go straight into an image in shared memory; the other reads fit the
  // segment side by side and are copied over.
  bool grab(QueuedImage& image) {
    xcb_connection_t* c = x_->conn.get();
    const size_t stride = size_t(area_.width()) * 4;
    cookies_.clear();
    offsets_.clear();
    size_t offset = 0;
    for (const Rect& b : reads_) {
      const bool direct = image.segment() != 0 && b.width() == area_.width();
      offsets_.push_back(direct ? kDirect : offset);
      cookies_.push_back(xcb_shm_get_image(c, x_->root, int16_t(area_.x0 + b.x0), int16_t(area_.y0 + b.y0),
                                           uint16_t(b.width()), uint16_t(b.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                           direct ? image.segment() : x_->segment->seg(),
                                           uint32_t(direct ? b.y0 * stride : offset)));
      if (!direct) offset += size_t(b.area()) * 4;
    }
    bool failed = false;
    for (size_t i = 0; i < reads_.size(); ++i) {
      xcb_generic_error_t* raw_error = nullptr;
      xcb::Owned<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookies_[i], &raw_error));
      const xcb::Owned<xcb_generic_error_t> error(raw_error);
      if (error || !reply) {
        failed = true;
        continue;
      }
      const Rect& b = reads_[i];
      if (offsets_[i] == kDirect) make_opaque(image.pixels() + b.y0 * stride, size_t(b.area()));
      else store(image, b, x_->segment->data() + offsets_[i]);
    }
    return !failed;
  }

  // The image is opaque: the server leaves the padding byte 0.
  void store(QueuedImage& image, const Rect& b, const uint8_t* src) {
    const size_t stride = size_t(area_.width()) * 4;
    const uint32_t w = b.width(), h = b.height();
    uint8_t* dst = image.pixels() + size_t(b.y0) * stride + size_t(b.x0) * 4;
    if (w == area_.width()) {
      copy_opaque(dst, src, size_t(w) * h);
      return;
    }
    for (uint32_t y = 0; y < h; ++y) copy_opaque(dst + y * stride, src + size_t(y) * w * 4, w);
  }

  // At most kMaxReads grabs per sample: a long list keeps its first boxes and reads the rest as
  // their bounding box, or everything as one box when that would not fit the segment.
  void read_boxes() {
    reads_.assign(boxes_.begin(), boxes_.begin() + std::min(boxes_.size(), kMaxReads));
    if (boxes_.size() > kMaxReads) {
      for (size_t i = kMaxReads; i < boxes_.size(); ++i) reads_.back() = reads_.back().bounding_box(boxes_[i]);
      uint64_t pixels = 0;
      for (const Rect& b : reads_) pixels += b.area();
      if (pixels > area_.area()) {
        Rect all = boxes_.front();
        for (const Rect& b : boxes_) all = all.bounding_box(b);
        reads_.assign(1, all);
      }
    }
    widen_to_rows();
  }

  // A read at least half the monitor wide becomes its whole rows, which the server can write
  // straight into the image: the few more pixels cost less than copying the box over. Reads
  // within such rows are dropped.
  void widen_to_rows() {
    const uint32_t width = area_.width();
    const auto rows = [width](const Rect& r) { return r.x0 == 0 && r.x1 == width; };
    for (Rect& r : reads_)
      if (2 * uint64_t{r.width()} >= width) r = Rect{0, r.y0, width, r.y1};
    widened_.clear();
    for (size_t i = 0; i < reads_.size(); ++i) {
      bool covered = false;
      for (size_t j = 0; j < reads_.size() && !covered; ++j)
        covered = j != i && rows(reads_[j]) && reads_[j].contains(reads_[i]) && (reads_[j] != reads_[i] || j < i);
      if (!covered) widened_.push_back(reads_[i]);
    }
    reads_.swap(widened_);
  }

  static constexpr size_t kMaxReads = 32;
  static constexpr size_t kDirect = ~size_t{0};  // an offset: the read went straight into the image

  std::string display_name_;
  std::shared_ptr<const ContentFilter> filter_;
  std::atomic<std::chrono::nanoseconds> interval_;
  std::shared_ptr<StreamOutput> delegate_;
  base::Clock& clock_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<dispatch::SerialQueue> queue_;

  base::UniqueFd wake_;
  std::optional<X11Session> x_;
  Rect area_;  // the monitor on the root window
  FrameQueue images_;
  bool whole_ = true;
  // Kept from sample to sample so a steady stream does not allocate for them.
  std::vector<Rect> boxes_, reads_, widened_;
  std::vector<xcb_shm_get_image_cookie_t> cookies_;
  std::vector<size_t> offsets_;
  SampleInfo info_;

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
  xcb::Connection conn;
  xcb_window_t root = 0;
};

X11System::X11System(std::string display_name, base::Clock& clock)
    : display_name_(std::move(display_name)), clock_(clock) {}
X11System::~X11System() = default;

namespace {
// A fresh monitor list over the system's query connection, reconnecting after a lost one.
std::expected<MonitorList, X11Error> monitors_of(X11System::Impl& impl, const std::string& name) {
  using Kind = X11Error::Kind;
  if (impl.conn && xcb_connection_has_error(impl.conn.get())) impl.conn.reset();
  if (!impl.conn) {
    int number = 0;
    xcb::Connection c = xcb::connect(name.empty() ? nullptr : name.c_str(), &number);
    if (xcb_connection_has_error(c.get())) return std::unexpected(Kind::CannotConnect);
    const xcb_screen_t* screen = screen_of(c.get(), number);
    if (!screen) return std::unexpected(Kind::NoSuchScreen);
    if (!has_randr_monitors(c.get())) return std::unexpected(Kind::NoRandr);
    impl.root = screen->root;
    impl.conn = std::move(c);
  }
  auto list = query_monitors(impl.conn.get(), impl.root);
  if (!list) return std::unexpected(Kind::QueryFailed);
  return std::move(*list);
}

// The monitor list through the system's query connection, under its lock.
std::expected<MonitorList, X11Error> snapshot(std::mutex& mutex, std::unique_ptr<X11System::Impl>& impl,
                                              const std::string& name) {
  std::lock_guard lock(mutex);
  if (!impl) impl = std::make_unique<X11System::Impl>();
  return monitors_of(*impl, name);
}
}  // namespace

std::expected<std::vector<uint32_t>, int64_t> X11System::active_displays(size_t room) {
  auto list = snapshot(mutex_, impl_, display_name_);
  if (!list) return std::unexpected(list.error().code());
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
    done(std::unexpected(SystemError{list.error().code(), "the X server's monitors cannot be listed"}));
    return;
  }
  ShareableContent content;
  for (const auto& m : list->monitors) content.displays.push_back({m.id, m.width, m.height});
  done(std::move(content));
}

std::unique_ptr<Stream> X11System::create_stream(std::shared_ptr<const ContentFilter> filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamOutput> delegate) {
  return std::make_unique<X11Stream>(display_name_, std::move(filter), configuration, std::move(delegate), clock_);
}

}  // namespace quorvelin::screen
