#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvelin/audiocap/converter.h"
#include "quorvelin/audiocap/ring.h"

namespace {

using quorvelin::audiocap::Converter;
using quorvelin::audiocap::Shared;

// The callback queue pushes while the media thread takes whole frames out: every frame it gets is a
// run of consecutive pairs, and frames only move forward, whatever trimming happened in between.
TEST(SharedRing, PushAndReadOnTwoThreads) {
  auto shared = Shared::create();
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    Converter conv(1, 48000);
    std::vector<float> chunk(480);
    float next = 1;
    for (int i = 0; i < 2000; ++i) {
      for (auto& x : chunk) x = next++;
      conv.push(chunk, *shared);
    }
    done = true;
  });
  std::vector<float> frame(Shared::kFrameSamples);
  float last = -1;  // the first pair is silence
  size_t frames = 0;
  while (!done || frames == 0) {
    {
      std::lock_guard lock(shared->ring.mutex);
      if (shared->ring.samples.size() < frame.size()) continue;
      shared->ring.samples.copy_front(frame);
      shared->ring.samples.pop_front(frame.size());
    }
    ++frames;
    ASSERT_GT(frame[0], last);
    for (size_t i = 0; i + 2 < frame.size(); i += 2) {
      ASSERT_EQ(frame[i], frame[i + 1]);
      ASSERT_EQ(frame[i + 2], frame[i] + 1);
    }
    last = frame[frame.size() - 1];
  }
  pusher.join();
  EXPECT_LE(shared->ring.samples.size(), Shared::kBoundSamples);
}

}  // namespace
