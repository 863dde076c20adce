/*
 * Holds the table of the host's channels and registers them on the messenger in that table's
 * order. Each registration first passes admit(), then creates the channel, sets its handler and
 * appends an entry. The last entry alone therefore tells which slots are still open, and clear()
 * walks the entries backwards to undo the registrations.
 */
#include "host/shell/host_channels.h"

#include "base/failure.h"

namespace nuvrel::host {

// hostChannelSpec() uses the enum value as an index, so the rows must stay in the order of
// HostChannel, without gaps.
const std::array<HostChannelSpec, 11>& hostChannelOrder() {
  static const std::array<HostChannelSpec, 11> order{{
      {HostChannel::kTunnel, "com.nuvrel.client/tunnel", ChannelKind::kMethod},
      {HostChannel::kTunnelEvents, "com.nuvrel.client/tunnel-events", ChannelKind::kEvent},
      {HostChannel::kAuth, "com.nuvrel.client/auth", ChannelKind::kMethod},
      {HostChannel::kPolicyStorage, "com.nuvrel.client/policy-storage", ChannelKind::kMethod},
      {HostChannel::kPolicyVerification, "com.nuvrel.client/policy-verification",
       ChannelKind::kMethod},
      {HostChannel::kLifecycle, "com.nuvrel.client/lifecycle", ChannelKind::kMethod},
      {HostChannel::kLifecycleEvents, "com.nuvrel.client/lifecycle-events", ChannelKind::kEvent},
      {HostChannel::kUpdate, "com.nuvrel.client/update", ChannelKind::kMethod},
      {HostChannel::kDiagnostics, "com.nuvrel.client/diagnostics", ChannelKind::kMethod},
      {HostChannel::kExternalUrl, "com.nuvrel.client/external-url", ChannelKind::kMethod},
      {HostChannel::kDeviceMetadata, "com.nuvrel.client/device-metadata", ChannelKind::kMethod},
  }};
  return order;
}

const HostChannelSpec& hostChannelSpec(HostChannel slot) {
  return hostChannelOrder().at(static_cast<std::size_t>(slot));
}

// Runs before a channel is made, so a refused registration changes neither the list nor the
// messenger.
void HostChannelList::admit(HostChannel slot, ChannelKind kind) const {
  const HostChannelSpec& spec = hostChannelSpec(slot);
  if (spec.kind != kind)
    throw StateError(QStringLiteral("%1 is registered as the other kind of channel.")
                         .arg(QLatin1String(spec.name)));
  // Comparing with the last entry is enough, since the entries are strictly ascending. After
  // kAuth, kUpdate is accepted and the slots between stay empty for good; kTunnel is refused, and
  // so is a second kAuth.
  if (!entries_.empty() && entries_.back().slot >= slot)
    throw StateError(
        QStringLiteral("%1 is registered out of order.").arg(QLatin1String(spec.name)));
}

std::shared_ptr<const MethodChannel> HostChannelList::registerMethod(HostChannel slot,
                                                                     MethodCallHandler handler) {
  admit(slot, ChannelKind::kMethod);
  const HostChannelSpec& spec = hostChannelSpec(slot);
  auto channel = std::make_shared<const MethodChannel>(*messenger_, spec.name);
  // The messenger has the handler before the entry is listed, so a listed channel is already able
  // to answer.
  channel->setMethodCallHandler(std::move(handler));
  entries_.push_back({slot, spec.name, spec.kind, channel, nullptr});
  return channel;
}

std::shared_ptr<const EventChannel> HostChannelList::registerEvent(
    HostChannel slot, std::shared_ptr<StreamHandler> handler) {
  admit(slot, ChannelKind::kEvent);
  const HostChannelSpec& spec = hostChannelSpec(slot);
  auto channel = std::make_shared<const EventChannel>(*messenger_, spec.name);
  channel->setStreamHandler(std::move(handler));
  entries_.push_back({slot, spec.name, spec.kind, nullptr, channel});
  return channel;
}

void HostChannelList::clear() {
  while (!entries_.empty()) {
    // The entry leaves the list before its handler is removed, so code that runs while a
    // controller is let go no longer finds it there. The local copy keeps the channel alive for
    // the calls below.
    const Entry entry = std::move(entries_.back());
    entries_.pop_back();
    if (entry.method) entry.method->setMethodCallHandler({});
    if (entry.event) entry.event->setStreamHandler(nullptr);
  }
}

// The pointer leads into the vector: a later registration or clear() can make it invalid, so it
// must not be stored.
const HostChannelList::Entry* HostChannelList::find(HostChannel slot) const {
  for (const Entry& entry : entries_) {
    if (entry.slot == slot) return &entry;
  }
  return nullptr;
}

}  // namespace nuvrel::host
