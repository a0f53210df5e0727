#pragma once
// Owners for the GLib objects the desktop backend holds. Each drops its own reference when it goes;
// closing a connection is still the caller's, and a main context made a thread's default is popped
// by ThreadDefault before the context's owner goes, so declare the context first.
#include <gio/gio.h>

#include <memory>

namespace quorvelin::power_platform {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct MainContextUnref {
  void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
// An attached source is taken off its context too, so its callback never runs after its owner.
struct SourceDestroy {
  void operator()(GSource* source) const noexcept {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

// Any GObject: GDBusConnection, GDBusMessage, GAsyncResult, GCancellable...
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// Makes a main context the calling thread's default for as long as it lives.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace quorvelin::power_platform
