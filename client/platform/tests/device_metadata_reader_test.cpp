/*
 * Runs the reader against a scripted host over an in-process messenger. Each case sets the next
 * reply, reads once and compares the whole DeviceMetadata, so a field wrongly kept or dropped
 * shows up.
 */
#include "client/platform/method_channel_device_metadata_reader.h"

#include <gtest/gtest.h>

#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

class DeviceMetadataReaderTest : public test::ManualTimeTest {
 protected:
  DeviceMetadata read(test::ScriptedReply reply) {
    host_.script(kChannel, "readMetadata", std::move(reply));
    return run(reader_.read());
  }

  // Members are built in this order and the later ones use the earlier: the host and the reader
  // need the messenger, and the reader needs the channel name.
  const std::string kChannel = MethodChannelDeviceMetadataReader::kChannelName;
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {MethodChannelDeviceMetadataReader::kChannelName}};
  MethodChannelDeviceMetadataReader reader_{MethodChannel(messenger_.app(), kChannel)};
};

TEST_F(DeviceMetadataReaderTest, ReadsTheFourFieldsAndDropsUnusableOnes) {
  // One reason for each field: spaces are trimmed away, empty text is dropped, 129 characters
  // exceed the limit of 128, and 0x01 is a control character below 0x20.
  const DeviceMetadata metadata =
      read(test::ScriptedReply::success(ValueMap{{"hardwareIdentifier", " Mac14,2 "},
                                                 {"modelFamily", ""},
                                                 {"chip", std::string(129, 'c')},
                                                 {"osVersion", "14.\x01"}}));
  EXPECT_EQ(metadata,
            (DeviceMetadata{QStringLiteral("Mac14,2"), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(host_.calls().front().arguments.isNull());
}

TEST_F(DeviceMetadataReaderTest, NeverFails) {
  // The last two replies show that shape is all or nothing: one key of four, or a number in one
  // field beside three good texts, empties everything.
  const std::vector<test::ScriptedReply> replies = {
      test::ScriptedReply::notImplemented(),
      test::ScriptedReply::error("device_metadata.invalid_arguments"),
      test::ScriptedReply::success(ValueMap{{"hardwareIdentifier", "Mac14,2"}}),
      test::ScriptedReply::success(ValueMap{{"hardwareIdentifier", 1},
                                            {"modelFamily", "MacBook Air"},
                                            {"chip", "M2"},
                                            {"osVersion", "14.4"}}),
  };
  for (const auto& reply : replies) EXPECT_EQ(read(reply), DeviceMetadata{});
}

}  // namespace
}  // namespace nuvrel::app
