/*
 * Renders three golden profiles with the same golden credentials and writes each text under a file
 * name of its own, so that fixtures can be replaced after an intended change of shape.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"
#include "packages/tunnel_sing_box_adapter/tests/golden_profiles.h"

namespace nuvrel::app {
namespace {

// Regenerates the golden renders when NUVREL_WRITE_GOLDEN names a directory; otherwise a no-op.
TEST(GoldenWriter, WritesRendersOnRequest) {
  const char* dir = std::getenv("NUVREL_WRITE_GOLDEN");
  if (!dir) GTEST_SKIP() << "NUVREL_WRITE_GOLDEN not set";
  const auto write = [dir](const char* name, const TunnelProfile& profile) {
    // The stream creates the file but not the directory, which must exist; binary mode keeps the
    // bytes as rendered.
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        << SingBoxConfigurationRenderer::render(profile, testing::goldenCredentials()).configJson;
  };
  write("sing_box_ai.json", testing::goldenProfile());
  write("sing_box_full.json", testing::goldenProfile(TunnelRoutingMode::full));
  write("sing_box_ai_connectivity.json", testing::goldenConnectivityProfile());
}

}  // namespace
}  // namespace nuvrel::app
