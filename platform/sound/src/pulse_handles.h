#pragma once
// Owners for PulseAudio client objects. Each drops its own reference (or frees its loop) when it
// goes; the caller still disconnects a context or stream and stops a threaded loop first, and
// declares the owners loop first so they go in the order stream, context, loop.
#include <pulse/pulseaudio.h>

#include <memory>

namespace quorvelin::sound {

struct ThreadedMainloopFree {
  void operator()(pa_threaded_mainloop* loop) const noexcept { pa_threaded_mainloop_free(loop); }
};
struct MainloopFree {
  void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
};
struct ContextUnref {
  void operator()(pa_context* context) const noexcept { pa_context_unref(context); }
};
struct StreamUnref {
  void operator()(pa_stream* stream) const noexcept { pa_stream_unref(stream); }
};
struct OperationUnref {
  void operator()(pa_operation* operation) const noexcept { pa_operation_unref(operation); }
};
// A timer belongs to its loop's interface, which frees it.
struct TimeEventFree {
  const pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const noexcept { api->time_free(event); }
};

using ThreadedMainloopPtr = std::unique_ptr<pa_threaded_mainloop, ThreadedMainloopFree>;
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;
using TimeEventPtr = std::unique_ptr<pa_time_event, TimeEventFree>;

}  // namespace quorvelin::sound
