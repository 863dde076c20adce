/*
 * Finds the test corpora through an environment variable and reads files whole; an unset variable
 * gives an empty path.
 */
#include "testing/support/testdata.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace nuvrel::test {

std::filesystem::path testdataDir() {
  const char* dir = std::getenv("NUVREL_TESTDATA");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  // Binary mode keeps line endings exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nuvrel::test
