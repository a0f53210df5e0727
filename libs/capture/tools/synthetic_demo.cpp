// Runs a synthetic scene for a few seconds and prints what each frame carried.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "quorvelin/capture/synthetic.h"

int main(int argc, char** argv) {
  namespace qs = quorvelin::capture::synthetic;
  const std::string scene_name = argc > 1 ? argv[1] : "mixed";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const auto scene = qs::scenario_from_name(scene_name);
  if (!scene) {
    fmt::print(stderr, "unknown scene {:?} (known: static, scroll, typing, video, mixed)\n", scene_name);
    return 2;
  }
  auto src = qs::Synthetic::create(*scene, 2880, 1800);
  if (!src) {
    fmt::print(stderr, "{}\n", src.error().to_string());
    return 1;
  }
  fmt::print("{}\n", (*src)->description());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t frames = 0, rects = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto f = (*src)->next_frame(std::chrono::milliseconds(100));
    if (!f || !f->has_value()) continue;
    ++frames;
    rects += (*f)->dirty.size();
    const auto a = (*src)->activity();
    std::string list;
    for (const auto& r : (*f)->dirty) list += fmt::format(" ({},{})-({},{})", r.x0, r.y0, r.x1, r.y1);
    fmt::print("frame {:4} step {:5} merged {:2} dirty {:2}:{}\n", frames, (*src)->frame_index(), a.merged,
               (*f)->dirty.size(), list);
  }
  fmt::print("{} frames, {} changed rects in {:.1f} s\n", frames, rects, seconds);
  return 0;
}
