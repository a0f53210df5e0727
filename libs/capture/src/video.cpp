#include "quorvelin/capture/video.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace quorvelin::capture::video {

using namespace std::chrono_literals;
using base::Duration;
using base::Instant;

namespace {

double area_of(const Rect& r) { return static_cast<double>(r.area()); }

bool near(uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 8; }
bool edges_near(const Rect& a, const Rect& b) {
  return near(a.x0, b.x0) && near(a.y0, b.y0) && near(a.x1, b.x1) && near(a.y1, b.y1);
}

// Time from `earlier` to `later`, zero when `later` comes first.
Duration since(Instant later, Instant earlier) { return later > earlier ? later - earlier : Duration::zero(); }
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Rect bounding_of_nonempty(std::span<const Rect> rects) {
  Rect box;
  for (const Rect& r : rects)
    if (!r.empty()) box = box.bounding_box(r);
  return box;
}

}  // namespace

bool covers(const Rect& a, const Rect& b) {
  if (b.empty()) return false;
  if (edges_near(a, b)) return true;
  // Signed: a box at the left or top edge must not wrap when grown.
  const int64_t grow = 8;
  const bool inside = int64_t{b.x0} >= int64_t{a.x0} - grow && int64_t{b.y0} >= int64_t{a.y0} - grow &&
                      int64_t{b.x1} <= int64_t{a.x1} + grow && int64_t{b.y1} <= int64_t{a.y1} + grow;
  return inside && 1.5 * area_of(b) >= area_of(a);
}

Rect change_box(std::span<const Rect> changed) {
  if (changed.empty()) return Rect{};
  if (changed.size() >= 65) return bounding_of_nonempty(changed);
  std::array<bool, 64> marked{};
  size_t largest = 0;
  for (size_t i = 1; i < changed.size(); ++i)
    if (area_of(changed[i]) >= area_of(changed[largest])) largest = i;
  marked[largest] = true;
  Rect u = changed[largest];
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < changed.size(); ++i) {
      if (marked[i]) continue;
      const Rect& r = changed[i];
      const bool close = int64_t{r.x1} + 16 > int64_t{u.x0} && int64_t{r.x0} < int64_t{u.x1} + 16 &&
                         int64_t{r.y1} + 16 > int64_t{u.y0} && int64_t{r.y0} < int64_t{u.y1} + 16;
      if (!close) continue;
      marked[i] = true;
      grew = true;
      if (u.empty()) u = r;
      else if (!r.empty()) u = u.bounding_box(r);
    }
  }
  return u;
}

std::optional<uint32_t> standard_rate(double fps) {
  static constexpr uint32_t kRates[] = {24, 25, 30, 50, 60};
  std::optional<uint32_t> best;
  double best_distance = 0;
  for (const uint32_t rate : kRates) {
    const double distance = std::abs(fps - rate);
    if (distance > 0.08 * rate) continue;
    if (!best || distance < best_distance) best = rate, best_distance = distance;
  }
  return best;
}

std::string Cadence::to_string() const {
  if (fps == 0.0) return "-";
  if (!from_updates) return fmt::format("\u2265{} fps (capture-limited)", fps);
  if (standard) return fmt::format("{} fps ({:.1f} measured)", *standard, fps);
  return fmt::format("{:.1f} fps (not a standard rate)", fps);
}

std::string Decision::to_string() const {
  std::string text = fmt::format("t={:6.2f}s video ", seconds(t));
  const auto box_text = [this] {
    return fmt::format("{}x{} at ({}, {}){}", box.width(), box.height(), box.x0, box.y0,
                       full_screen ? ", full screen" : "");
  };
  switch (kind) {
    case Kind::Enter:
      return text + "ENTER: " + box_text() + fmt::format(", {}; steady box for 1 s", cadence.to_string());
    case Kind::Move:
      return text + "MOVE: " + box_text() + fmt::format(", {}; box moved or resized", cadence.to_string());
    case Kind::Cadence: return text + fmt::format("CADENCE: {}; {} s average", cadence.to_string(), 3);
    case Kind::Exit:
      switch (reason) {
        case ExitReason::NoSignal: return text + "EXIT: no video signal for 2 s";
        case ExitReason::ProtectedContent: return text + "EXIT: protected content";
        case ExitReason::SizeChanged: return text + "EXIT: capture size changed";
      }
      break;
    case Kind::Protected:
      return text + (on ? "PROTECTED: DRM content is blacked out; video mode blocked" : "PROTECTED cleared");
  }
  return text;
}

// ---- luma change classifier ----

LumaState::LumaState()
    : previous_rows_(kMaxRows, Signature{}),
      current_rows_(kMaxRows, Signature{}),
      previous_smoothed_(kMaxRows, Signature{}),
      current_smoothed_(kMaxRows, Signature{}),
      previous_coarse_(kMaxRows / 2, 0),
      current_coarse_(kMaxRows / 2, 0) {
  changed_rows_.reserve(kMaxRows);
}

LumaState::Result LumaState::classify(const Rect& box, uint32_t capture_width, uint32_t capture_height,
                                      const std::optional<LumaView>& luma) {
  if (!luma || box.width() < 320 || box.height() < 180) {
    previous_box_ = Rect{};
    return {};
  }
  Rect mapped = box;
  if (capture_width != 0 && capture_height != 0 && (capture_width != luma->width || capture_height != luma->height)) {
    const auto sx = [&](uint32_t v) { return static_cast<uint32_t>(uint64_t{v} * luma->width / capture_width); };
    const auto sy = [&](uint32_t v) { return static_cast<uint32_t>(uint64_t{v} * luma->height / capture_height); };
    mapped = Rect{sx(box.x0), sy(box.y0), sx(box.x1), sy(box.y1)};
  }
  const bool same_box = luma->width == previous_width_ && luma->height == previous_height_ && !previous_box_.empty() &&
                        edges_near(mapped, previous_box_);
  const Rect used = same_box ? previous_box_ : mapped;

  const uint32_t h = used.height();
  const uint32_t n = std::min(h, kMaxRows);
  if (used.y1 <= used.y0 || used.x0 >= used.x1 || used.x1 > luma->width ||
      (uint64_t{used.y0} + n - 1) * luma->stride + used.x1 > luma->y.size()) {
    previous_box_ = Rect{};
    return {};
  }
  const uint32_t w = used.width();
  const bool wide = w >= 64;
  const uint32_t run = wide ? 16 : w;
  const uint32_t spacing = wide ? (w - run) / 3 : 0;
  const auto sum = [run](const uint8_t* p) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < run; ++i) s += p[i];
    return s;
  };
  for (uint32_t r = 0; r < n; ++r) {
    const uint8_t* row = luma->y.data() + (uint64_t{used.y0} + r) * luma->stride + used.x0;
    Signature& s = current_rows_[r];
    s.f[0] = sum(row);
    for (uint32_t k = 1; k <= 3; ++k) s.f[k] = wide ? sum(row + k * spacing) : 0;
    s.f[4] = sum(row + (uint64_t{r} * 37) % (w - run + 1));
  }

  Result result;
  if (same_box && h >= 8) {
    result.change = compare(n, h, wide, run);
    result.clear_box = result.change.kind == LumaChange::Kind::Still;
  }
  std::swap(previous_rows_, current_rows_);
  previous_box_ = used;
  previous_width_ = luma->width;
  previous_height_ = luma->height;
  return result;
}

namespace {
int64_t diff(uint32_t a, uint32_t b) { return std::llabs(int64_t{a} - int64_t{b}); }
}  // namespace

LumaChange LumaState::compare(uint32_t n, uint32_t h, bool wide, uint32_t run) {
  if (unchanged(n, wide, run)) return {LumaChange::Kind::Still, 0};
  const int fields = wide ? 4 : 1;
  const int64_t tolerance = 48 * int64_t{run};
  mark_changed_rows(n, fields, tolerance);
  if (static_cast<double>(changed_rows_.size()) < 0.1 * n) return {LumaChange::Kind::Local, 0};
  return {LumaChange::Kind::Shifted, shift_match(n, coarse_shift(n, h), fields, tolerance)};
}

// Every row's samples within one level per sampled byte.
bool LumaState::unchanged(uint32_t n, bool wide, uint32_t run) const {
  for (uint32_t r = 0; r < n; ++r) {
    const Signature& c = current_rows_[r];
    const Signature& p = previous_rows_[r];
    for (const int k : {0, 1, 2, 3, 4}) {
      if (!wide && k >= 1 && k <= 3) continue;
      if (diff(c.f[k], p.f[k]) > run) return false;
    }
  }
  return true;
}

// Smooths both frames' rows vertically (1-2-1) and lists the rows whose smoothed samples moved.
void LumaState::mark_changed_rows(uint32_t n, int fields, int64_t tolerance) {
  for (uint32_t r = 1; r + 1 < n; ++r)
    for (int k = 0; k < fields; ++k) {
      previous_smoothed_[r].f[k] = previous_rows_[r - 1].f[k] + 2 * previous_rows_[r].f[k] + previous_rows_[r + 1].f[k];
      current_smoothed_[r].f[k] = current_rows_[r - 1].f[k] + 2 * current_rows_[r].f[k] + current_rows_[r + 1].f[k];
    }
  changed_rows_.clear();
  for (uint32_t r = 1; r + 1 < n; ++r)
    for (int k = 0; k < fields; ++k)
      if (4 * diff(current_smoothed_[r].f[k], previous_smoothed_[r].f[k]) > tolerance) {
        changed_rows_.push_back(r);
        break;
      }
}

// The vertical shift, in two-row steps, that best lines the previous frame up with this one.
int64_t LumaState::coarse_shift(uint32_t n, uint32_t h) {
  const uint32_t m = n / 2;
  for (uint32_t k = 0; k < m; ++k) {
    uint32_t p = 0, c = 0;
    for (int f = 0; f < 4; ++f) {
      p += previous_rows_[2 * k].f[f] + previous_rows_[2 * k + 1].f[f];
      c += current_rows_[2 * k].f[f] + current_rows_[2 * k + 1].f[f];
    }
    previous_coarse_[k] = p;
    current_coarse_[k] = c;
  }
  const auto cost = [&](int64_t s) {
    const uint32_t len = m - static_cast<uint32_t>(std::llabs(s));
    uint64_t total = 0;
    if (s > 0) {
      for (uint32_t k = 0; k < len; ++k) total += diff(previous_coarse_[k + s], current_coarse_[k]);
    } else {
      for (uint32_t k = static_cast<uint32_t>(-s); k < m; ++k)
        total += diff(previous_coarse_[k + s], current_coarse_[k]);
    }
    return static_cast<double>(total) / len;
  };
  const int64_t reach = std::min<uint32_t>(n / 4, 80);
  const bool short_box = h < 12;
  int64_t best = 1;
  double best_cost = cost(1);
  if (const double c = cost(-1); c < best_cost) best = -1, best_cost = c;
  for (int64_t s = 2; s <= reach; ++s) {
    if (short_box && s != reach) continue;
    for (const int64_t signed_s : {s, -s})
      if (const double c = cost(signed_s); c < best_cost) best = signed_s, best_cost = c;
  }
  return best;
}

// Share of the changed rows that a shift near twice the coarse one, in quarter rows, predicts.
float LumaState::shift_match(uint32_t n, int64_t coarse, int fields, int64_t tolerance) const {
  float match = 0;
  for (int64_t t = 2 * coarse - 2; t <= 2 * coarse + 2; ++t)
    for (int64_t q = 0; q < 4; ++q) {
      const int64_t p = 4 * t + q;
      if ((t >= 0 && p < 3) || (t < 0 && p > -3)) continue;
      const int64_t lo = std::max<int64_t>(1, 1 - t);
      const int64_t hi = std::min<int64_t>(int64_t{n} - 2 - t, int64_t{n} - 1);
      uint32_t tried = 0, matched = 0;
      for (const uint32_t r : changed_rows_) {
        if (r < lo || r >= hi) continue;
        ++tried;
        const int64_t a = r + t;
        bool ok = true;
        for (int k = 0; k < fields && ok; ++k) {
          const int64_t predicted = int64_t{previous_smoothed_[a].f[k]} * (4 - q) +
                                    int64_t{previous_smoothed_[a + 1].f[k]} * q;
          ok = std::llabs(predicted - 4 * int64_t{current_smoothed_[r].f[k]}) <= tolerance;
        }
        if (ok) ++matched;
      }
      if (tried > 0) match = std::max(match, static_cast<float>(matched) / static_cast<float>(tried));
    }
  return match;
}

// ---- tracking ----

std::optional<Cadence> Active::long_cadence() const {
  const Duration window = since(last_change, window_start);
  if (window < 3s) return std::nullopt;
  const double fps = static_cast<double>(count) / seconds(window);
  return Cadence{standard_rate(fps), fps, from_updates};
}

std::optional<Cadence> Active::settled_change(Instant now) {
  const auto c = long_cadence();
  if (!c) return std::nullopt;
  const auto x = c->standard;
  if (x == reported) {
    pending.reset();
    return std::nullopt;
  }
  if (pending && pending->first == x) {
    if (since(now, pending->second) >= 1500ms) {
      reported = x;
      pending.reset();
      return c;
    }
    return std::nullopt;
  }
  pending = std::make_pair(x, now);
  return std::nullopt;
}

VideoDetector VideoDetector::starting_at(Instant start) { return VideoDetector(start); }

void VideoDetector::reset(uint32_t width, uint32_t height) {
  history_.fill(Record{});
  next_ = 0;
  capture_width_ = width;
  capture_height_ = height;
  first_capture_.reset();
  active_.reset();
  protected_seen_.reset();
  protected_on_ = false;
  luma_.clear_previous_box();
}

Decision VideoDetector::decision(Decision::Kind kind, Instant now) const {
  Decision d;
  d.kind = kind;
  d.t = since(now, start_);
  return d;
}

Decision VideoDetector::box_decision(Decision::Kind kind, Instant now, const Rect& box, const Cadence& cadence) const {
  Decision d = decision(kind, now);
  d.box = box;
  d.full_screen = area_of(box) >= 0.9 * static_cast<double>(capture_width_) * static_cast<double>(capture_height_);
  d.cadence = cadence;
  return d;
}

Active VideoDetector::make_active(Instant now, const Rect& box, const Cadence& cadence) const {
  Active a;
  a.reported = cadence.standard;
  a.last_good = a.window_start = a.last_change = now;
  a.box = box;
  a.from_updates = cadence.from_updates;
  return a;
}

std::optional<Decision> VideoDetector::on_capture(Instant now, const std::optional<Activity>& activity,
                                                  const std::optional<LumaView>& luma) {
  if (auto d = follow_size(now, activity)) return d;
  if (activity && activity->protected_content) protected_seen_ = now;
  const Record record = remember(now, activity, luma);
  const bool blocked = protection_recent(now);
  if (auto d = protection_change(now, blocked)) return d;

  const Status s = status(now);
  if (s.reason) return lose_signal(now);
  if (blocked) return std::nullopt;
  if (!active_) {
    active_ = make_active(now, s.box, s.cadence);
    return box_decision(Decision::Kind::Enter, now, s.box, s.cadence);
  }
  return follow_box(now, s, record);
}

// A new capture size starts over, and ends the video mode it finds on.
std::optional<Decision> VideoDetector::follow_size(Instant now, const std::optional<Activity>& activity) {
  if (!activity || (activity->width == capture_width_ && activity->height == capture_height_)) return std::nullopt;
  const bool was_active = active_.has_value();
  reset(activity->width, activity->height);
  if (!was_active) return std::nullopt;
  Decision d = decision(Decision::Kind::Exit, now);
  d.reason = ExitReason::SizeChanged;
  return d;
}

// The tick's record, into the history.
VideoDetector::Record VideoDetector::remember(Instant now, const std::optional<Activity>& activity,
                                              const std::optional<LumaView>& luma) {
  Record record;
  record.filled = true;
  record.time = now;
  if (activity) {
    record.change_box = change_box(activity->changed);
    record.moved_box = bounding_of_nonempty(activity->moved);
    record.merged = activity->merged;
    const auto measured = luma_.classify(record.change_box, activity->width, activity->height, luma);
    record.kind = measured.change;
    if (measured.clear_box) record.change_box = Rect{};
  }
  history_[next_] = record;
  next_ = (next_ + 1) % kHistory;
  if (!first_capture_) first_capture_ = now;
  return record;
}

// Protected content was seen in the last 2 s.
bool VideoDetector::protection_recent(Instant now) const {
  return protected_seen_ && (now <= *protected_seen_ || now - *protected_seen_ < 2s);
}

// Protected content ends the video mode and is announced when it comes and when it goes.
std::optional<Decision> VideoDetector::protection_change(Instant now, bool recent) {
  if (recent) {
    if (active_) {
      active_.reset();
      Decision d = decision(Decision::Kind::Exit, now);
      d.reason = ExitReason::ProtectedContent;
      return d;
    }
    if (protected_on_) return std::nullopt;
    protected_on_ = true;
    Decision d = decision(Decision::Kind::Protected, now);
    d.on = true;
    return d;
  }
  if (!protected_on_) return std::nullopt;
  protected_on_ = false;
  Decision d = decision(Decision::Kind::Protected, now);
  d.on = false;
  return d;
}

// No eligible box: the video mode ends after 2 s without a signal, or 5 s while a large change
// still comes now and then.
std::optional<Decision> VideoDetector::lose_signal(Instant now) {
  if (!active_) return std::nullopt;
  const Duration quiet = since(now, active_->last_good);
  if (quiet < 2s) return std::nullopt;
  if (quiet < 5s) {
    for (const Record& r : history_)
      if (r.filled && r.time > now - 250ms && r.change_box.width() >= 320 && r.change_box.height() >= 180)
        return std::nullopt;
  }
  active_.reset();
  Decision d = decision(Decision::Kind::Exit, now);
  d.reason = ExitReason::NoSignal;
  return d;
}

// In video mode with an eligible box: counts the box's changes for the cadence, or moves to a
// new box once it has held for 1 s.
std::optional<Decision> VideoDetector::follow_box(Instant now, const Status& s, const Record& record) {
  Active& a = *active_;
  a.last_good = now;
  if (covers(s.box, a.box)) {
    a.candidate.reset();
    if (covers(record.change_box, a.box)) {
      if (since(now, a.last_change) > 250ms) {
        a.window_start = now;
        a.count = 0;
      } else {
        a.count += a.from_updates ? record.merged : 1;
      }
      a.last_change = now;
    }
    if (const auto c = a.settled_change(now)) {
      Decision d = decision(Decision::Kind::Cadence, now);
      d.cadence = *c;
      return d;
    }
    return std::nullopt;
  }
  if (a.candidate && edges_near(a.candidate->first, s.box)) {
    if (since(now, a.candidate->second) >= 1s) {
      active_ = make_active(now, s.box, s.cadence);
      return box_decision(Decision::Kind::Move, now, s.box, s.cadence);
    }
    return std::nullopt;
  }
  a.candidate = std::make_pair(s.box, now);
  return std::nullopt;
}

VideoDetector::Status VideoDetector::status(Instant now) const {
  // The window: the last second of records, newest first.
  std::array<const Record*, kHistory> window{};
  size_t total = 0;
  for (size_t i = 1; i <= kHistory; ++i) {
    const Record& r = history_[(next_ + kHistory - i) % kHistory];
    if (r.filled && r.time > now - 1s) window[total++] = &r;
  }
  const std::span<const Record* const> w(window.data(), total);

  Rect best;
  size_t best_score = 0;
  for (const Record* r : w) {
    if (r->change_box.empty() || edges_near(r->change_box, best)) continue;
    size_t score = 0;
    for (const Record* q : w)
      if (covers(q->change_box, r->change_box)) ++score;
    if (score > best_score) best = r->change_box, best_score = score;
  }

  const bool active_matches = active_ && (covers(best, active_->box) || covers(active_->box, best));
  size_t moving = 0, changed = 0, matching = 0;
  const Record* newest = nullptr;
  const Record* oldest = nullptr;
  Duration max_gap{};
  Instant previous = now;
  uint64_t merged_sum = 0;
  bool all_merged = true;
  for (const Record* r : w) {
    const bool shifted = r->kind.kind == LumaChange::Kind::Shifted && r->kind.match >= 0.7f &&
                         r->change_box.overlaps(best) && !active_matches;
    if ((!r->moved_box.empty() && r->moved_box.overlaps(best)) || shifted) ++moving;
    if (r->change_box.empty()) continue;
    ++changed;
    if (best.empty() || !covers(r->change_box, best)) continue;
    ++matching;
    if (!newest) newest = r;
    oldest = r;
    max_gap = std::max(max_gap, since(previous, r->time));
    previous = r->time;
    merged_sum += r->merged;
    all_merged = all_merged && r->merged >= 1;
  }
  max_gap = std::max(max_gap, since(previous, now - 1s));
  const double stability = changed == 0 ? 0.0 : static_cast<double>(matching) / static_cast<double>(changed);
  const double span = matching > 0 ? seconds(newest->time - oldest->time) : 0.0;

  Status s;
  s.box = best;
  double rate;
  bool from_updates;
  if (matching > 0 && all_merged) {
    rate = static_cast<double>(merged_sum - oldest->merged) / span;
    from_updates = true;
  } else {
    rate = (static_cast<double>(matching) - 1) / span;
    from_updates = false;
  }
  if (!(span > 0)) rate = 0;
  s.cadence = Cadence{standard_rate(rate), rate, from_updates};
  if (active_)
    if (const auto c = active_->long_cadence()) s.cadence = *c;

  const double screen = static_cast<double>(capture_width_) * static_cast<double>(capture_height_);
  if (!first_capture_ || since(now, *first_capture_) < 1s) s.reason = "under 1 s of captures";
  else if (best.empty()) s.reason = "no changes";
  else if (best.width() < 320 || best.height() < 180) s.reason = "box under 320x180";
  else if (area_of(best) < 0.05 * screen) s.reason = "box under 5% of the screen";
  else if (static_cast<double>(moving) > 0.2 * static_cast<double>(total)) s.reason = "moving content (scrolling)";
  else if (stability < 0.8) s.reason = "box not stable";
  else if (max_gap > 250ms) s.reason = "box paused";
  else if (s.cadence.fps < 10.0) s.reason = "too few updates";
  return s;
}

}  // namespace quorvelin::capture::video
