#pragma once
// The message link: whole control messages over a byte stream, for either end of a control
// connection (the client, and the test room). A reader task keeps a small bounded
// queue filled; writers send one message at a time within a time limit; close says goodbye at the
// TLS level and shuts the writing side within its own limit.
#include <asio.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>

#include "quorvelin/control/constants.h"
#include "quorvelin/control/stream.h"
#include "quorvelin/protocol/framing.h"

namespace quorvelin::control {

using LinkItem = std::expected<protocol::Message, protocol::FrameError>;

// A bounded queue between the reader task and one receiver, on a single-threaded runtime.
class Incoming {
 public:
  Incoming(asio::any_io_executor ex, std::size_t capacity);
  // Waits while full; false when the receiver is gone (the item is dropped).
  asio::awaitable<bool> push(LinkItem item);
  // The next item, or none once the sender has ended and everything queued was taken.
  asio::awaitable<std::optional<LinkItem>> recv();
  // Returns once recv() would not wait (an item is queued or the sender has ended), or when
  // cancelled. Takes nothing, so it can lose a race against other waits without losing an item.
  asio::awaitable<void> wait_ready();
  bool ready() const { return !items_.empty() || ended_; }
  void end();
  void drop_receiver();
  std::size_t size() const { return items_.size(); }
  bool ended() const { return ended_; }

 private:
  std::deque<LinkItem> items_;
  std::size_t capacity_;
  bool ended_ = false;
  bool receiver_gone_ = false;
  asio::steady_timer wake_receiver_;
  asio::steady_timer wake_sender_;
};

class MessageLink {
 public:
  struct Limits {
    std::chrono::milliseconds send = kSendLimit;
    std::chrono::milliseconds close = kCloseLimit;
  };

  // Starts the reader task on ex (the current single-threaded runtime). Cannot fail.
  MessageLink(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream, Limits limits);
  MessageLink(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream)
      : MessageLink(std::move(ex), std::move(stream), Limits{}) {}
  MessageLink(MessageLink&&) noexcept = default;
  MessageLink& operator=(MessageLink&&) noexcept;
  ~MessageLink();

  // True when the message was encoded, written and flushed within the send limit.
  asio::awaitable<bool> send(const protocol::Message& message);

  // The next incoming item, or none when the reader has stopped and the queue is empty.
  asio::awaitable<std::optional<LinkItem>> recv();
  // As Incoming: true when recv() would return at once; wait_ready() waits for that, taking nothing.
  bool ready() const { return !incoming_ || incoming_->ready(); }
  asio::awaitable<void> wait_ready();

  // Shuts the writing side (one close_notify, flush, TCP write side) within the close limit, ignoring
  // the outcome, then drops the link.
  static asio::awaitable<void> close(MessageLink link);

  std::size_t queued() const { return incoming_ ? incoming_->size() : 0; }

 private:
  void release();

  asio::any_io_executor ex_;
  std::shared_ptr<AsyncStream> stream_;
  std::shared_ptr<Incoming> incoming_;
  Limits limits_;
};

}  // namespace quorvelin::control
