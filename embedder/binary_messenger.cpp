#include "embedder/binary_messenger.h"

#include <atomic>
#include <exception>
#include <unordered_map>

namespace nuvrel {

namespace {

// Counts one delivery from the moment it is queued until its task has run or been dropped,
// so that the quit can tell when nothing is left on its way between the two sides.
class QueuedDelivery {
 public:
  explicit QueuedDelivery(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    ++*count_;
  }
  QueuedDelivery(QueuedDelivery&& other) noexcept : count_(std::move(other.count_)) {}
  QueuedDelivery(const QueuedDelivery&) = delete;
  QueuedDelivery& operator=(const QueuedDelivery&) = delete;
  QueuedDelivery& operator=(QueuedDelivery&&) = delete;
  ~QueuedDelivery() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

struct BinaryReply::Slot {
  Slot(Executor& executor, BinaryReplyCallback onReply, std::shared_ptr<std::atomic<int>> queued)
      : executor(executor), onReply(std::move(onReply)), queued(std::move(queued)) {}
  ~Slot() {
    if (!answered.exchange(true)) deliver(std::nullopt);
  }

  void deliver(std::optional<Bytes> reply) {
    if (!onReply) return;
    // Held in a shared pointer: the executor's task must be copyable.
    auto counted = std::make_shared<QueuedDelivery>(queued);
    executor.enqueue([callback = std::move(onReply), reply = std::move(reply),
                      counted = std::move(counted)]() mutable { callback(std::move(reply)); });
  }

  Executor& executor;
  BinaryReplyCallback onReply;
  std::shared_ptr<std::atomic<int>> queued;
  std::atomic<bool> answered{false};
};

bool BinaryReply::send(std::optional<Bytes> reply) const {
  if (slot_->answered.exchange(true)) return false;
  slot_->deliver(std::move(reply));
  return true;
}

bool BinaryReply::answered() const { return slot_->answered.load(); }

class InProcessMessenger::Side final : public BinaryMessenger {
 public:
  Side(Link& link, bool isHost) : link_(link), isHost_(isHost) {}

  void send(const std::string& channel, Bytes message, BinaryReplyCallback onReply) override;
  void setHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (handler)
      handlers_[channel] = std::move(handler);
    else
      handlers_.erase(channel);
  }
  bool hasHandler(const std::string& channel) const override { return handlers_.contains(channel); }

  void clearHandlers() {
    // Moved out first: a handler's captures may set handlers again while they are destroyed.
    std::unordered_map<std::string, BinaryMessageHandler> cleared;
    cleared.swap(handlers_);
    cleared.clear();
  }

  const BinaryMessageHandler* handler(const std::string& channel) const {
    auto it = handlers_.find(channel);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  Link& link_;
  bool isHost_;
  std::unordered_map<std::string, BinaryMessageHandler> handlers_;
};

struct InProcessMessenger::Link : std::enable_shared_from_this<Link> {
  explicit Link(Executor& executor) : executor(executor), host(*this, true), app(*this, false) {}

  Executor& executor;
  Side host;
  Side app;
  std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);
};

void InProcessMessenger::Side::send(const std::string& channel, Bytes message,
                                    BinaryReplyCallback onReply) {
  Link& link = link_;
  if (onReply) {
    // The answer runs with the sender's ambient context, as if it had been awaited.
    onReply = [context = AmbientContext::current(),
               fn = std::move(onReply)](std::optional<Bytes> reply) {
      AmbientScope scope(context);
      fn(std::move(reply));
    };
  }
  auto slot = std::make_shared<BinaryReply::Slot>(link.executor, std::move(onReply), link.queued);
  std::weak_ptr<Link> weak = link.weak_from_this();
  const bool toApp = isHost_;
  auto counted = std::make_shared<QueuedDelivery>(link.queued);
  link.executor.enqueue([weak, toApp, channel, message = std::move(message), slot,
                         counted = std::move(counted)]() mutable {
    auto alive = weak.lock();
    if (!alive) return;
    Side& peer = toApp ? alive->app : alive->host;
    const BinaryMessageHandler* handler = peer.handler(channel);
    if (handler == nullptr) return;  // dropping the slot answers "no reply"
    // Copied so that a handler replacing itself does not destroy the running function.
    BinaryMessageHandler run = *handler;
    try {
      run(std::move(message), BinaryReply(std::move(slot)));
    } catch (...) {
      // A throwing handler must not unwind into the event loop; its reply slot, if dropped,
      // answers "no reply".
    }
  });
}

InProcessMessenger::InProcessMessenger(Executor& executor)
    : link_(std::make_shared<Link>(executor)) {}

InProcessMessenger::~InProcessMessenger() = default;

BinaryMessenger& InProcessMessenger::host() { return link_->host; }
BinaryMessenger& InProcessMessenger::app() { return link_->app; }

void InProcessMessenger::clearAppHandlers() { link_->app.clearHandlers(); }

void InProcessMessenger::clearHostHandlers() { link_->host.clearHandlers(); }

int InProcessMessenger::queuedDeliveries() const { return link_->queued->load(); }

}  // namespace nuvrel
