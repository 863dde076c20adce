/*
 * An in-memory login-item service for tests, whose status() returns what a test set or the last
 * successful call left.
 */
#pragma once

#include <cstddef>

#include "host/platform/desktop/login_item_service.h"

namespace nuvrel::host {

// A login-item service under the test's control.
class FakeLoginItemService final : public LoginItemService {
 public:
  LoginItemStatus status() const override { return status_; }
  void registerItem() override;
  void unregisterItem() override;

  void setStatus(LoginItemStatus status) { status_ = status; }
  // Registration leaves this status (enabled unless set).
  void setStatusAfterRegister(LoginItemStatus status) { afterRegister_ = status; }
  // Stays in force for later calls until switched off with false.
  void failRegister(bool fail) { failRegister_ = fail; }
  void failUnregister(bool fail) { failUnregister_ = fail; }
  // Counts attempts, refused ones included.
  std::size_t registerCalls() const { return registerCalls_; }
  std::size_t unregisterCalls() const { return unregisterCalls_; }

 private:
  LoginItemStatus status_ = LoginItemStatus::kNotRegistered;
  // With kRequiresApproval here, for example, registerItem() succeeds and status() then reads
  // kRequiresApproval.
  LoginItemStatus afterRegister_ = LoginItemStatus::kEnabled;
  bool failRegister_ = false;
  bool failUnregister_ = false;
  std::size_t registerCalls_ = 0;
  std::size_t unregisterCalls_ = 0;
};

}  // namespace nuvrel::host
