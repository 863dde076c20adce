#pragma once

#include <QString>
#include <optional>
#include <string>

#include "base/failure.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// Failure of the native connection engine. The code is always one that
// safeRuntimeConnectFailureCode keeps; the backend subcode is the service's own word, recorded
// only when diagnostics allow it.
class NativeConnectionFailure : public Failure {
 public:
  explicit NativeConnectionFailure(std::string code,
                                   std::optional<QString> backendSubcode = std::nullopt,
                                   std::optional<NativeBootstrapStage> stage = std::nullopt,
                                   QString message = {})
      : Failure(std::move(code), std::move(message)),
        backendSubcode_(std::move(backendSubcode)),
        stage_(stage) {}

  const std::optional<QString>& backendSubcode() const noexcept { return backendSubcode_; }
  const std::optional<NativeBootstrapStage>& stage() const noexcept { return stage_; }

 private:
  std::optional<QString> backendSubcode_;
  std::optional<NativeBootstrapStage> stage_;
};

// The host channels' error code for a write that failed because the disk is full, and the
// message that the client's native connection failures carry for it (their code stays
// "connection.native_unavailable", which every reader already knows).
inline constexpr const char* kStorageFullChannelCode = "storage.full";
inline constexpr const char* kStorageFullMessage = "The disk is full.";

// One failure of the tunnel engine, by code ("native.start_failed", or a host tunnel-channel
// code passed through unchanged).
struct TunnelFailure {
  std::string code;
  friend bool operator==(const TunnelFailure&, const TunnelFailure&) = default;
};

class TunnelEngineException : public Failure {
 public:
  explicit TunnelEngineException(TunnelFailure failure, QString message = {})
      : Failure(failure.code, std::move(message)), failure_(std::move(failure)) {}

  const TunnelFailure& failure() const noexcept { return failure_; }

 private:
  TunnelFailure failure_;
};

}  // namespace nuvrel::app
