#pragma once
// Owners for what the X11 code gets from xcb and the kernel, so every path out of a function
// releases it: connections, replies and events, server-side objects, shared memory (descriptors
// have base::UniqueFd).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace quorvelin::screen::xcb {

// Replies, events and errors are malloc'ed by xcb and given to the caller.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Pending requests go out before the connection closes (a destroy request must reach the server).
struct Disconnect {
  void operator()(xcb_connection_t* c) const {
    if (!xcb_connection_has_error(c)) xcb_flush(c);
    xcb_disconnect(c);
  }
};
// xcb_connect never returns null: a failed connection is an object in an error state that must
// still be disconnected.
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

inline Connection connect(const char* name, int* screen_number) { return Connection(xcb_connect(name, screen_number)); }

// A server-side object: destroyed on its connection, unless that connection is gone (the server
// then frees it with the client). The connection must outlive it.
template <auto Destroy>
class ServerObject {
 public:
  ServerObject() = default;
  ServerObject(xcb_connection_t* c, uint32_t id) : conn_(c), id_(id) {}
  ServerObject(ServerObject&& o) noexcept : conn_(o.conn_), id_(std::exchange(o.id_, 0)) {}
  ServerObject& operator=(ServerObject&& o) noexcept {
    if (this != &o) {
      reset();
      conn_ = o.conn_;
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~ServerObject() { reset(); }
  uint32_t id() const { return id_; }
  void reset() {
    if (id_ && !xcb_connection_has_error(conn_)) Destroy(conn_, id_);
    id_ = 0;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
};

using ShmSeg = ServerObject<&xcb_shm_detach>;

// A System V segment id: marked for removal when the owner lets go; the memory itself lasts until
// every process has detached.
class ShmId {
 public:
  explicit ShmId(int id) : id_(id) {}
  ShmId(const ShmId&) = delete;
  ShmId& operator=(const ShmId&) = delete;
  ~ShmId() {
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  int get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  int id_;
};

struct Shmdt {
  void operator()(uint8_t* p) const { shmdt(p); }
};
using ShmMapping = std::unique_ptr<uint8_t, Shmdt>;

// Memory of `bytes` shared with the X server, zeroed: our mapping and the server's attachment,
// each released on its own; nothing when either side refuses. The segment itself goes away once
// both have let go.
struct SharedMemory {
  ShmMapping mapping;
  ShmSeg seg;

  static std::optional<SharedMemory> create(xcb_connection_t* c, size_t bytes) {
    const ShmId id(shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600));
    if (!id) return std::nullopt;
    void* addr = shmat(id.get(), nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return std::nullopt;
    SharedMemory m;
    m.mapping.reset(static_cast<uint8_t*>(addr));
    const uint32_t seg = xcb_generate_id(c);
    Owned<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id.get()), 0)));
    if (err) return std::nullopt;
    m.seg = ShmSeg(c, seg);
    return m;  // the id is removed here
  }
};

// Memory shared with the X server: detached there first, then here.
class SharedSegment {
 public:
  static std::optional<SharedSegment> create(xcb_connection_t* c, size_t bytes) {
    auto memory = SharedMemory::create(c, bytes);
    if (!memory) return std::nullopt;
    SharedSegment s;
    s.mapping_ = std::move(memory->mapping);
    s.seg_ = std::move(memory->seg);
    return s;
  }
  uint8_t* data() const { return mapping_.get(); }
  uint32_t seg() const { return seg_.id(); }

 private:
  SharedSegment() = default;
  ShmMapping mapping_;  // declared first, so released after the server's attachment
  ShmSeg seg_;
};

}  // namespace quorvelin::screen::xcb
