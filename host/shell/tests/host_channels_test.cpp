#include "host/shell/host_channels.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace nuvrel::host {
namespace {

class NoStream final : public StreamHandler {
 public:
  std::optional<MethodError> onListen(const Value&, EventSink) override { return std::nullopt; }
  std::optional<MethodError> onCancel(const Value&) override { return std::nullopt; }
};

const MethodCallHandler kAnswer = [](const MethodCall&, const MethodResult& result) {
  result.success();
};

TEST(HostChannelList, SlotsFillOnlyInTheirOrderAndAsTheirKind) {
  InProcessMessenger messenger;
  HostChannelList channels(messenger.host());
  channels.registerEvent(HostChannel::kTunnelEvents, std::make_shared<NoStream>());
  channels.registerMethod(HostChannel::kLifecycle, kAnswer);
  // A slot before one already filled, or the same slot again.
  EXPECT_THROW(channels.registerMethod(HostChannel::kAuth, kAnswer), StateError);
  EXPECT_THROW(channels.registerMethod(HostChannel::kLifecycle, kAnswer), StateError);
  // An event channel registered as a method channel, and the other way round.
  EXPECT_THROW(channels.registerMethod(HostChannel::kLifecycleEvents, kAnswer), StateError);
  EXPECT_THROW(channels.registerEvent(HostChannel::kUpdate, std::make_shared<NoStream>()),
               StateError);
  channels.registerMethod(HostChannel::kDeviceMetadata, kAnswer);

  ASSERT_EQ(channels.entries().size(), 3u);
  EXPECT_EQ(channels.entries()[0].name, "com.nuvrel.client/tunnel-events");
  EXPECT_EQ(channels.entries()[0].kind, ChannelKind::kEvent);
  EXPECT_EQ(channels.find(HostChannel::kAuth), nullptr);
  EXPECT_TRUE(messenger.host().hasHandler("com.nuvrel.client/device-metadata"));
  EXPECT_FALSE(messenger.host().hasHandler("com.nuvrel.client/auth"));
}

}  // namespace
}  // namespace nuvrel::host
