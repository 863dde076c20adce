#pragma once

#include "client/platform/preferences_store.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// The preferences store over the host's preferences-store plug-in. Failures: the channel's
// ChannelError or MissingHandlerError as they come, and FormatError
// ("preferences.response_invalid") for a reply of the wrong shape.
class MethodChannelPreferencesStore final : public PreferencesStore {
 public:
  explicit MethodChannelPreferencesStore(BinaryMessenger& messenger);

  Future<std::optional<QString>> getString(QString key) override;
  Future<std::optional<QStringList>> getStringList(QString key) override;
  Future<bool> setString(QString key, QString value) override;
  Future<bool> setStringList(QString key, QStringList value) override;
  Future<bool> remove(QString key) override;

 private:
  MethodChannel channel_;
};

}  // namespace nuvrel::app
