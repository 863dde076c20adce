#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The public corpora (JSON parsing cases, signature test vectors) that suites read.
namespace nuvrel::test {

// The corpora directory: NUVREL_TESTDATA, which the test main defaults to testing/data in
// the checkout.
std::filesystem::path testdataDir();

// The whole file as bytes; nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace nuvrel::test
