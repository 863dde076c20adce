#pragma once

#include <QString>
#include <QStringList>

#include "base/async/future.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The addresses remembered on this Mac, kept by the host behind the authentication channel.
// A host without the method counts as one that remembers nothing.
class EmailHistoryStore {
 public:
  explicit EmailHistoryStore(MethodChannel channel) : channel_(std::move(channel)) {}

  // At most 5 valid addresses in the host's order.
  Future<QStringList> read() const;
  // Only a valid address is sent, trimmed.
  Future<void> remember(QString email) const;
  Future<void> remove(QString email) const;
  Future<void> clear() const;

 private:
  MethodChannel channel_;
};

}  // namespace nuvrel::app
