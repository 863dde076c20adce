#pragma once

#include <string>
#include <string_view>

namespace nuvrel::policy {

// The verifier's entry point: request JSON in, response envelope JSON out. Never throws.
std::string invoke(std::string_view request);

// The response for a request that could not be read.
std::string invalidRequestResponse();

}  // namespace nuvrel::policy
