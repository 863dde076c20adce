// A verifier stand-in with the same C interface: answers the scripted text (or no response at
// all) and counts responses that were handed out and not yet released.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {
std::optional<std::string> scripted;
std::string lastRequest;
std::atomic<int> live{0};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FakePolicyBridgeScript(const char* response) {
  scripted = response == nullptr ? std::nullopt : std::optional<std::string>(response);
}

__attribute__((visibility("default"))) int FakePolicyBridgeLiveResponses() { return live; }

__attribute__((visibility("default"))) const char* FakePolicyBridgeLastRequest() {
  return lastRequest.c_str();
}

__attribute__((visibility("default"))) char* PolicyBridgeInvoke(const char* request) {
  lastRequest = request == nullptr ? "" : request;
  if (!scripted) return nullptr;
  auto* out = static_cast<char*>(std::malloc(scripted->size() + 1));
  std::memcpy(out, scripted->c_str(), scripted->size() + 1);
  ++live;
  return out;
}

__attribute__((visibility("default"))) void PolicyBridgeFree(char* response) {
  if (response != nullptr) --live;
  std::free(response);
}
}
