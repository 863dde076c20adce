#pragma once

// Running a configuration through the contract and naming the outcome, shared by the host's
// table tests and the renderer's cross tests.

#include <map>
#include <ostream>
#include <string>

#include "base/failure.h"
#include "base/json.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tests/config_mutation.h"

namespace nuvrel::testing {

enum class Outcome { noTunnel = 0, ai = 1, full = 2, refused, jsonError };

inline std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  static const char* names[] = {"noTunnel(0)", "ai(1)", "full(2)", "refused", "jsonError"};
  return out << names[static_cast<int>(outcome)];
}

inline Outcome outcomeOf(std::string_view text, std::string_view engine = "sing-box") {
  try {
    return static_cast<Outcome>(
        static_cast<int>(host::TunnelRoutingContract::validate(text, engine)));
  } catch (const host::TunnelRoutingContractError&) {
    return Outcome::refused;
  } catch (const FormatError&) {
    return Outcome::jsonError;
  }
}

// The golden configurations, parsed once.
inline const Value& golden(const std::string& name) {
  static std::map<std::string, Value> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    it = cache.emplace(name, parseJson(readContractFixture(name + ".json"))).first;
  }
  return it->second;
}

inline std::string goldenText(const std::string& name, const Mutation& mutation) {
  Value config = golden(name);
  mutation(config);
  return writeJson(config);
}

}  // namespace nuvrel::testing
