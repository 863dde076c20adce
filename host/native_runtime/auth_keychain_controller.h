#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/scheduler.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "host/native_runtime/native_connection_task_starter.h"
#include "host/native_runtime/vpn_path_probe.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/storage_reserve.h"
#include "host/platform/vpn/vpn_service.h"
#include "host/secure_storage/auth_keychain_service.h"
#include "host/secure_storage/device_provision.h"
#include "host/secure_storage/device_signing_keys.h"
#include "host/secure_storage/native_connection_install_journal.h"
#include "host/secure_storage/native_retirement_queue.h"
#include "host/secure_storage/native_switch_journal.h"

namespace nuvrel::host {

// Answers "com.nuvrel.client/auth": the storage methods call one secure-store operation each
// and answer at once, the native connection methods go to tasks that answer later, and the
// VPN path probe answers for itself. Arguments are checked strictly before anything runs;
// every failure the channel answers itself is one of five fixed storage errors that carry
// neither the failure's text nor details. Nothing here logs an argument or a reply: they carry
// tokens and codes in the clear.
class AuthKeychainController {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/auth";
  static constexpr const char* kErrorMessage = "Secure storage failed.";

  // Drops a pending post-update reconnect; throws when it cannot.
  using UpdateRecoveryCancel = std::function<void()>;

  // `service` is the process's one secure store over the authentication keychain items and
  // the connection journal files; every storage row, task and probe uses it. `scheduler`
  // must outlive the controller.
  AuthKeychainController(std::shared_ptr<const AuthKeychainService> service,
                         UpdateRecoveryCancel cancelUpdateRecovery,
                         std::shared_ptr<NativeConnectionTaskStarter> tasks,
                         std::shared_ptr<VpnService> vpn,
                         std::shared_ptr<const BundleInfoSource> bundle, Scheduler& scheduler,
                         std::shared_ptr<StorageReserves> reserves = {});

  void handle(const MethodCall& call, const MethodResult& result) const;
  // Sets this controller as the channel's handler on the messenger; the controller must
  // outlive the registration.
  void registerOn(BinaryMessenger& messenger) const;

 private:
  struct Call;
  // The reply of a storage row, or none when a task or the probe answers.
  using Reply = std::optional<Value>;
  struct Row {
    std::string_view method;
    Reply (*run)(const Call&);
  };
  static const std::vector<Row>& rows();
  // The stop-family rows: the intent, then the update-recovery cancel where the row has one,
  // then the task.
  static Reply startStopTask(const Call& call, NativeConnectionTaskStarter::StopMethod method,
                             bool cancelsRecovery);

  void cancelUpdateRecovery() const;
  // Runs a row; the writes of the sign-out and the stop may release their folder's reserve.
  Reply runRow(const Row& row, const Call& call) const;

  std::shared_ptr<const AuthKeychainService> service_;
  UpdateRecoveryCancel cancelUpdateRecovery_;
  std::shared_ptr<NativeConnectionTaskStarter> tasks_;
  DeviceSigningKeys signingKeys_;
  DeviceProvisionStore provisions_;
  NativeConnectionInstallJournal installJournal_;
  NativeConnectionJournalFiles journalFiles_;
  NativeRetirementQueue retirements_;
  NativeSwitchJournal switches_;
  VpnPathProbe probe_;
  std::shared_ptr<StorageReserves> reserves_;
};

}  // namespace nuvrel::host
