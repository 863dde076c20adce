#pragma once

// The C interface of the embedded policy verifier. One JSON request in, one JSON response out;
// the response is allocated with the C heap and must be released with PolicyBridgeFree.

#ifdef __cplusplus
extern "C" {
#endif

#define NUVREL_POLICY_BRIDGE_API __attribute__((visibility("default")))

// request: NUL-terminated UTF-8 JSON, only read during the call. Returns a NUL-terminated UTF-8
// JSON envelope for every input, a null request included; null only when memory runs out.
NUVREL_POLICY_BRIDGE_API char* PolicyBridgeInvoke(const char* request);

// Releases a response of PolicyBridgeInvoke; null is ignored.
NUVREL_POLICY_BRIDGE_API void PolicyBridgeFree(char* response);

typedef char* (*PolicyBridgeInvokeFunction)(const char* request);
typedef void (*PolicyBridgeFreeFunction)(char* response);

#ifdef __cplusplus
}
#endif
