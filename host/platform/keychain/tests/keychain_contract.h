#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/platform/keychain/keychain.h"

namespace nuvrel::host::testing {

// Builds two keychains over one backing store (so one can watch the other's changes) for
// the rules every backend shares. A factory may GTEST_SKIP when its backend is not present.
struct KeychainPair {
  std::unique_ptr<Keychain> first;
  std::unique_ptr<Keychain> second;
};

struct KeychainBackendCase {
  std::string name;
  std::function<KeychainPair()> make;
};

inline void PrintTo(const KeychainBackendCase& backend, std::ostream* out) { *out << backend.name; }

class KeychainContractTest : public ::testing::TestWithParam<KeychainBackendCase> {
 protected:
  void SetUp() override;
  // A service unique to this test, so runs against a shared store never collide.
  QString service() const;

  KeychainPair pair_;
};

}  // namespace nuvrel::host::testing
