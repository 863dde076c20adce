#pragma once

#include <QString>
#include <memory>

#include "hysteria2bridge/policybridge/policy_bridge.h"

namespace nuvrel::host {

// The embedded verifier's shared library, loaded once and kept for the life of the process.
class PolicyBridgeLibrary {
 public:
  // Loads the library and resolves its two C functions; throws Failure "bridge.unavailable".
  static std::shared_ptr<const PolicyBridgeLibrary> load(const QString& path);
  // The copy beside the running executable; there is no fallback location.
  static QString defaultPath();

  ~PolicyBridgeLibrary();
  PolicyBridgeLibrary(const PolicyBridgeLibrary&) = delete;
  PolicyBridgeLibrary& operator=(const PolicyBridgeLibrary&) = delete;

  PolicyBridgeInvokeFunction invoke() const { return invoke_; }
  PolicyBridgeFreeFunction free() const { return free_; }

 private:
  PolicyBridgeLibrary(void* handle, PolicyBridgeInvokeFunction invoke,
                      PolicyBridgeFreeFunction free)
      : handle_(handle), invoke_(invoke), free_(free) {}

  void* handle_;
  PolicyBridgeInvokeFunction invoke_;
  PolicyBridgeFreeFunction free_;
};

}  // namespace nuvrel::host
