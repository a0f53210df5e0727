#pragma once
// Scenes drawn on an X server for the whole-share figures: a plain X client on its own thread that
// draws on the root window until it is stopped.
//   still:  a page of text, drawn once
//   scroll: the text moves up three lines every 1/15 s, new lines coming in at the bottom
//   typing: three characters typed every 100 ms
//   video:  a 640x360 area of moving picture at 30 frames a second
#include <atomic>
#include <string>
#include <thread>

namespace quorvelin::bench {

enum class Scene { Still, Scroll, Typing, Video };

class ScenePainter {
 public:
  // Draws `scene` on `display`, a width x height screen; ok() says whether it could connect.
  ScenePainter(const std::string& display, Scene scene, int width, int height);
  ~ScenePainter();
  ScenePainter(const ScenePainter&) = delete;
  ScenePainter& operator=(const ScenePainter&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

}  // namespace quorvelin::bench
