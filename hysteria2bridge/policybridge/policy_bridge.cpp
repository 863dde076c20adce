/*
 * Wraps the C++ entry point for C callers: it copies the request, runs invoke and hands back the
 * response in malloc memory, which PolicyBridgeFree gives to free.
 */
#include "hysteria2bridge/policybridge/policy_bridge.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hysteria2bridge/policybridge/invoke.h"

namespace {

// Allocates one byte more than the text for the terminator, since a C caller finds the end only by
// the NUL.
char* copyToHeap(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" char* PolicyBridgeInvoke(const char* request) {
  try {
    if (request == nullptr) return copyToHeap(nuvrel::policy::invalidRequestResponse());
    const std::string copy(request);
    return copyToHeap(nuvrel::policy::invoke(copy));
  } catch (...) {
    // No exception may cross the C boundary; without memory there is no response either.
    return nullptr;
  }
}

extern "C" void PolicyBridgeFree(char* response) { std::free(response); }
