#pragma once

namespace nuvrel::host {

// What the tunnel platform asks of the application-update recovery: the recovery record that
// reconnects the tunnel after an update, and the update journal's events. Every operation runs
// on the main thread; those that may throw report the secure-storage failure of the record.
class AppUpdateRecovery {
 public:
  virtual ~AppUpdateRecovery() = default;
  // Drops a pending recovery and its record; throws when the record cannot be deleted.
  virtual void cancel() = 0;
  // Arms the recovery for the update being installed (reconnecting only when the tunnel was
  // connected), or records the update as ineligible; throws when the record cannot be written.
  virtual void arm(bool tunnelWasConnected) = 0;
  // No own profile exists: drops the pending operation and the record, then records the update
  // as ineligible; throws (recording nothing) when the record cannot be deleted.
  virtual void clearForIneligibleUpdate() = 0;
  // Records that the tunnel is being stopped for the update.
  virtual void recordTunnelStopForUpdate() = 0;
};

// Used until the update subsystem supplies the real recovery: there is never a record to
// cancel or arm, so each operation succeeds without effect.
class NoAppUpdateRecovery final : public AppUpdateRecovery {
 public:
  void cancel() override {}
  void arm(bool /*tunnelWasConnected*/) override {}
  void clearForIneligibleUpdate() override {}
  void recordTunnelStopForUpdate() override {}
};

}  // namespace nuvrel::host
