#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "base/async/serial_chain.h"
#include "packages/tunnel_domain/tunnel_enums.h"
#include "packages/tunnel_domain/tunnel_status_snapshot.h"

namespace nuvrel::app {

// The serialising lock and the expected configuration of the running tunnel.
class ProductConfigurationAttestation {
 public:
  // Runs `body` (returning a Future) after every earlier exclusive body has finished, whether
  // it succeeded or failed, and answers its result.
  template <class Body>
  std::invoke_result_t<Body&> exclusive(Body body) {
    return chain_.run(std::move(body));
  }
  bool isExclusiveRunning() const { return chain_.isBusy(); }

  void expect(QString digest, TunnelRoutingMode mode) {
    expectedDigest_ = std::move(digest);
    expectedMode_ = mode;
    ++generation_;
  }
  void clear() {
    expectedDigest_.reset();
    expectedMode_.reset();
    ++generation_;
  }

  bool hasExpectation() const { return expectedDigest_.has_value(); }
  const std::optional<QString>& expectedDigest() const { return expectedDigest_; }
  const std::optional<TunnelRoutingMode>& expectedMode() const { return expectedMode_; }
  std::int64_t generation() const { return generation_; }

  // The attested connected status of this engine with the expected digest and mode.
  bool matches(const TunnelStatusSnapshot& snapshot) const;

 private:
  std::optional<QString> expectedDigest_;
  std::optional<TunnelRoutingMode> expectedMode_;
  std::int64_t generation_ = 0;
  SerialChain chain_;
};

}  // namespace nuvrel::app
