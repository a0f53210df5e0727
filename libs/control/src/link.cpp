/*
 * Sends and receives protocol messages over an AsyncStream, reading through a bounded queue. The
 * constructor starts a detached reader coroutine that reads length-prefixed frames, decodes them
 * and pushes each result into an Incoming queue, which recv then pulls from. Incoming uses two
 * steady timers as wake signals: push waits on wake_sender_ while the queue is full, and the
 * receive side waits on wake_receiver_ until ready() holds. The reader and the link share the
 * stream and the queue through shared_ptr, so either side can go away first. release drops the
 * receiver and aborts the stream, and that is what ends the reader.
 */
#include "quorvelin/control/message_link.h"

#include "awaitables.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace quorvelin::control {

using namespace asio::experimental::awaitable_operators;

namespace {

// The timer waits below ignore their error code, so a wake and a cancellation look alike; this
// reads the coroutine's cancellation state to tell them apart.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Reads the 4-byte prefix, lets frame_length turn it into a body size or reject it, reads exactly
// that many bytes and decodes them; stream errors are wrapped as FrameError::io.
asio::awaitable<LinkItem> read_frame(AsyncStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  {
    auto r = co_await stream.read_exact(prefix);
    if (!r) co_return std::unexpected(protocol::FrameError::io(r.error()));
  }
  auto n = protocol::frame_length(prefix);
  if (!n) co_return std::unexpected(n.error());  // the body is left unread; the task stops after this
  std::vector<std::uint8_t> body(*n, 0);
  {
    auto r = co_await stream.read_exact(body);
    if (!r) co_return std::unexpected(protocol::FrameError::io(r.error()));
  }
  co_return protocol::decode(body);
}

// A failed item is still pushed, so the receiver sees the error before the loop stops. A refused
// push (receiver gone or cancelled) stops the loop at once. end() runs on every exit, so recv
// yields nullopt once the queue drains.
asio::awaitable<void> reader_task(std::shared_ptr<AsyncStream> stream, std::shared_ptr<Incoming> queue) {
  for (;;) {
    LinkItem item = co_await read_frame(*stream);
    const bool failed = !item.has_value();
    {
      const bool taken = co_await queue->push(std::move(item));
      if (!taken) break;
    }
    if (failed) break;
  }
  queue->end();
}

}  // namespace

Incoming::Incoming(asio::any_io_executor ex, std::size_t capacity)
    : capacity_(capacity), wake_receiver_(ex), wake_sender_(ex) {}

// Blocks while the queue holds capacity_ items and returns false if the receiver was dropped or
// the wait was cancelled; a true result means the item was queued.
asio::awaitable<bool> Incoming::push(LinkItem item) {
  while (!receiver_gone_ && items_.size() >= capacity_) {
    // With a deadline of time_point::max the wait finishes only when wake_all or a cancellation
    // interrupts it; the loop then re-checks the condition.
    wake_sender_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_sender_.async_wait(use_tuple);
    (void)ec;
    {
      const bool stop = co_await cancelled();
      if (stop) co_return false;
    }
  }
  // Rechecked here because drop_receiver may have run during the wait, or before push was called.
  if (receiver_gone_) co_return false;
  items_.push_back(std::move(item));
  wake_all(wake_receiver_);
  co_return true;
}

asio::awaitable<std::optional<LinkItem>> Incoming::recv() {
  if (!ready()) {
    co_await wait_ready();
    // Cancelled while waiting: an item that came meanwhile stays queued for the next receive.
    const bool stop = co_await cancelled();
    if (stop) co_return std::nullopt;
  }
  // Reached when ready() holds because end() was called with nothing left queued, which marks the
  // end of the stream.
  if (items_.empty()) co_return std::nullopt;
  LinkItem item = std::move(items_.front());
  items_.pop_front();
  // A slot was freed, so a push blocked on a full queue can go on.
  wake_all(wake_sender_);
  co_return item;
}

asio::awaitable<void> Incoming::wait_ready() {
  while (!ready()) {
    wake_receiver_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_receiver_.async_wait(use_tuple);
    (void)ec;
    const bool stop = co_await cancelled();
    if (stop) co_return;
  }
}

// Wakes the receiver so wait_ready re-checks ready() and sees the end.
void Incoming::end() {
  ended_ = true;
  wake_all(wake_receiver_);
}

// Clearing the items destroys whatever was buffered. Waking the sender makes a blocked push see
// receiver_gone_ and return false.
void Incoming::drop_receiver() {
  receiver_gone_ = true;
  items_.clear();
  wake_all(wake_sender_);
}

// The reader starts here and runs on ex_ for as long as it holds its own copies of the stream and
// queue.
MessageLink::MessageLink(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream, Limits limits)
    : ex_(ex), stream_(std::move(stream)), incoming_(std::make_shared<Incoming>(ex, kQueueCapacity)), limits_(limits) {
  asio::co_spawn(ex_, reader_task(stream_, incoming_), asio::detached);
}

// release runs first so this link's own reader and connection end before it takes over the
// other's.
MessageLink& MessageLink::operator=(MessageLink&& other) noexcept {
  if (this != &other) {
    release();
    ex_ = std::move(other.ex_);
    stream_ = std::move(other.stream_);
    incoming_ = std::move(other.incoming_);
    limits_ = other.limits_;
  }
  return *this;
}

MessageLink::~MessageLink() { release(); }

void MessageLink::release() {
  // Dropping the link aborts the reader (its pending read fails once the socket is closed, and a
  // put into a queue without receiver fails) and closes the connection without a closure alert.
  if (incoming_) incoming_->drop_receiver();
  if (stream_) stream_->abort();
  incoming_.reset();
  stream_.reset();
}

// The local copy keeps the stream alive if the link is moved or destroyed while the write is
// suspended. The || operator cancels whichever side loses, so the result is true only when the
// write finished first and without error.
asio::awaitable<bool> MessageLink::send(const protocol::Message& message) {
  if (!stream_) co_return false;
  const auto frame = protocol::encode(message);
  auto stream = stream_;
  asio::steady_timer limit(ex_, limits_.send);
  auto result = co_await (stream->write_all(frame) || limit.async_wait(use_tuple));
  co_return result.index() == 0 && std::get<0>(result).has_value();
}

asio::awaitable<std::optional<LinkItem>> MessageLink::recv() {
  if (!incoming_) co_return std::nullopt;
  // Held locally for the same reason as in send: the queue must outlive this await even if the
  // link is released.
  auto queue = incoming_;
  auto item = co_await queue->recv();
  co_return item;
}

asio::awaitable<void> MessageLink::wait_ready() {
  if (!incoming_) co_return;
  auto queue = incoming_;
  co_await queue->wait_ready();
}

// Takes the link by value, so the caller gives it up. The write half-close is bounded by
// limits_.close and its result is ignored.
asio::awaitable<void> MessageLink::close(MessageLink link) {
  if (link.stream_) {
    auto stream = link.stream_;
    asio::steady_timer limit(link.ex_, link.limits_.close);
    (void)co_await (stream->shutdown_write() || limit.async_wait(use_tuple));
  }
  // link goes out of scope here: reader aborted, connection released.
}

}  // namespace quorvelin::control
