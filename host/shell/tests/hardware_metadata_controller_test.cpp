#include "host/shell/hardware_metadata_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "embedder/channel_error.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

// A machine laid out under a temporary root.
class HardwareMetadataTest : public ::testing::Test {
 protected:
  void write(const QString& relative, const QByteArray& contents) {
    const QString path = root_.filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
  }

  void writeMachine() {
    write(QStringLiteral("sys/class/dmi/id/product_name"), "ThinkPad X1\n");
    write(QStringLiteral("proc/cpuinfo"),
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7\n\n"
          "processor\t: 1\nmodel name\t: Other\n");
    write(QStringLiteral("etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }

  ValueMap metadata() const {
    return HardwareMetadataController(std::make_shared<LinuxDeviceMetadataSource>(root_.path()))
        .metadata();
  }

  QTemporaryDir root_;
};

TEST_F(HardwareMetadataTest, AnswersExactlyTheFourFacts) {
  writeMachine();
  HardwareMetadataController controller(std::make_shared<LinuxDeviceMetadataSource>(root_.path()));
  InProcessMessenger messenger;
  MethodChannel(messenger.host(), HardwareMetadataController::kChannelName)
      .setMethodCallHandler([&controller](const MethodCall& call, const MethodResult& result) {
        controller.handle(call, result);
      });
  const MethodChannel channel(messenger.app(), HardwareMetadataController::kChannelName);

  EXPECT_EQ(test::runToCompletion(channel.invoke("readMetadata")),
            Value(ValueMap{{"hardwareIdentifier", "ThinkPad X1"},
                           {"modelFamily", "Mac"},
                           {"chip", "Intel(R) Core(TM) i7"},
                           {"osVersion", "12.0"}}));
  try {
    test::runToCompletion(channel.invoke("readMetadata", ValueMap{}));
    ADD_FAILURE() << "arguments accepted";
  } catch (const ChannelError& error) {
    EXPECT_EQ(error.code(), "device_metadata.invalid_arguments");
    EXPECT_TRUE(error.message().isEmpty());
  }
  EXPECT_THROW(test::runToCompletion(channel.invoke("readmetadata")), MissingHandlerError);
}

TEST_F(HardwareMetadataTest, KernelTextValues) {
  EXPECT_EQ(kernelTextValue(QByteArray(256, 'a')), QString(256, u'a'));
  EXPECT_EQ(kernelTextValue(QByteArray(257, 'a')), std::nullopt);
  EXPECT_EQ(kernelTextValue(QByteArray()), std::nullopt);
  EXPECT_EQ(kernelTextValue(QByteArray("Model\n")), QStringLiteral("Model"));
  EXPECT_EQ(kernelTextValue(QByteArray("Model\n\n")), QStringLiteral("Model\n"));
  EXPECT_EQ(kernelTextValue(QByteArray("Mo\0del", 6)), QStringLiteral("Mo"));
  EXPECT_EQ(kernelTextValue(QByteArray("A\xff"
                                       "B")),
            QStringLiteral("A\uFFFDB"));
}

TEST_F(HardwareMetadataTest, UnreadableFactsAreEmptyAndTheRestStaysFilled) {
  writeMachine();
  write(QStringLiteral("sys/class/dmi/id/product_name"), QByteArray(257, 'a'));
  QFile::remove(root_.filePath(QStringLiteral("proc/cpuinfo")));
  const ValueMap facts = metadata();
  EXPECT_EQ(facts.at("hardwareIdentifier"), Value(""));
  EXPECT_EQ(facts.at("chip"), Value(""));
  EXPECT_EQ(facts.at("modelFamily"), Value("Mac"));
  EXPECT_EQ(facts.at("osVersion"), Value("12.0"));

  write(QStringLiteral("sys/class/dmi/id/product_name"), "Caf\xc3\xa9 \xff\n");
  EXPECT_EQ(metadata().at("hardwareIdentifier"), Value("Café \xEF\xBF\xBD"));
}

TEST_F(HardwareMetadataTest, OsVersionFromVersionId) {
  struct Case {
    QByteArray osRelease;
    const char* version;
  };
  for (const Case& c :
       {Case{"VERSION_ID=\"12\"\n", "12.0"}, Case{"VERSION_ID=14.5.0\n", "14.5"},
        Case{"VERSION_ID='14.5.1'\n", "14.5.1"}, Case{"VERSION_ID=\"trixie\"\n", "0.0"},
        Case{"VERSION_ID=1.2.3.4\n", "0.0"}, Case{"NAME=Debian\n", "0.0"}}) {
    write(QStringLiteral("etc/os-release"), c.osRelease);
    EXPECT_EQ(metadata().at("osVersion"), Value(c.version)) << c.osRelease.toStdString();
  }
  // The vendor's copy answers when /etc has none.
  QFile::remove(root_.filePath(QStringLiteral("etc/os-release")));
  write(QStringLiteral("usr/lib/os-release"), "VERSION_ID=\"13.1\"\n");
  EXPECT_EQ(metadata().at("osVersion"), Value("13.1"));
}

}  // namespace
}  // namespace nuvrel::host
