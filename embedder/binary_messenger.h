#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/executor.h"
#include "base/value.h"

namespace nuvrel {

// The answer slot of one delivered message. Copies share the slot: the first send() wins and
// later ones are ignored; when the last copy is dropped unanswered, the sender gets "no
// reply" (nullopt), so a forgotten answer can never leave a caller waiting. Thread-safe.
class BinaryReply {
 public:
  struct Slot;
  explicit BinaryReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  // nullopt means "not implemented". Returns false when the slot was answered already.
  bool send(std::optional<Bytes> reply) const;
  bool answered() const;

 private:
  std::shared_ptr<Slot> slot_;
};

using BinaryMessageHandler = std::function<void(Bytes message, BinaryReply reply)>;
// Receives the answer, or nullopt when no handler is set or the handler did not implement it.
using BinaryReplyCallback = std::function<void(std::optional<Bytes> reply)>;

// One side of the named-channel link between the host and the UI application. Messages go to
// the handler that the other side set for the channel. Handlers are set and run on the
// messenger's loop thread; only BinaryReply may be used from other threads.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Never calls the peer's handler or onReply inside this call: both run later from the
  // messenger's loop, and onReply runs at most once.
  virtual void send(const std::string& channel, Bytes message,
                    BinaryReplyCallback onReply = {}) = 0;

  // Replaces this side's handler for the channel; an empty handler removes it.
  virtual void setHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
  virtual bool hasHandler(const std::string& channel) const = 0;
};

// Both sides of the link inside one process. Values cross only as encoded bytes, so neither
// side keeps references into the other. Work queued for a destroyed messenger is dropped.
class InProcessMessenger {
 public:
  explicit InProcessMessenger(Executor& executor = Executor::main());
  ~InProcessMessenger();
  InProcessMessenger(const InProcessMessenger&) = delete;
  InProcessMessenger& operator=(const InProcessMessenger&) = delete;

  BinaryMessenger& host();
  BinaryMessenger& app();

  // Removes every handler the UI application's side set, once its views and holders are
  // gone: a later message from the host then gets "no reply" instead of reaching them.
  void clearAppHandlers();
  // Removes every handler of the host's side.
  void clearHostHandlers();

  // Messages and replies queued on the loop and not yet handed over, either way.
  int queuedDeliveries() const;

 private:
  class Side;
  struct Link;
  std::shared_ptr<Link> link_;
};

}  // namespace nuvrel
