/*
 * Runs the app's VPN path probe once per checked-in environment against a fake host and compares
 * the origin it sends with the list the native host accepts. The two sides keep their origins
 * separately, so this catches a change made to only one of them. Calls travel through an
 * in-process messenger and are recorded by the fake host.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "client/diagnostics/vpn_path_probe.h"
#include "embedder/binary_messenger.h"
#include "host/native_runtime/vpn_path_probe.h"
#include "packages/runtime_environment/runtime_environment.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::test {
namespace {

using ProbeOriginAgreementTest = ManualTimeTest;

TEST_F(ProbeOriginAgreementTest, EachEnvironmentSendsAnOriginTheHostAccepts) {
  const auto& accepted = host::allowedProbeOrigins();
  int sent = 0;
  for (const app::RuntimeEnvironmentManifest& manifest :
       app::RuntimeEnvironmentCatalog::checkedIn()) {
    SCOPED_TRACE(manifest.controlPlaneBaseUrl().toString().toStdString());
    InProcessMessenger messenger(scheduler_);
    FakeHost host(messenger.host(), {app::MethodChannelVpnPathProbe::kChannelName});
    host.fallback(app::MethodChannelVpnPathProbe::kChannelName, "probeVpnPath",
                  ScriptedReply::success(Value()));
    app::MethodChannelVpnPathProbe::Settings settings;
    settings.origin = manifest.controlPlaneBaseUrl();
    settings.currentNodeId = [] {
      return Future<std::optional<QString>>::ready(QStringLiteral("node-1"));
    };
    settings.scheduler = &scheduler_;
    app::MethodChannelVpnPathProbe probe(
        MethodChannel(messenger.app(), app::MethodChannelVpnPathProbe::kChannelName), settings);
    run(probe.run());
    const auto calls = host.callsTo(app::MethodChannelVpnPathProbe::kChannelName, "probeVpnPath");
    // Without https the probe must not reach the host at all, so there is no origin to compare.
    if (manifest.controlPlaneBaseUrl().scheme() != QStringLiteral("https")) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const QString origin = QString::fromStdString(calls[0].arguments.get("origin")->asString());
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), origin), accepted.end())
        << origin.toStdString();
    ++sent;
  }
  // Guards against an empty pass: if the catalog lost an https environment, the loop would still
  // succeed with fewer comparisons.
  EXPECT_EQ(sent, 2) << "staging and production";
}

}  // namespace
}  // namespace nuvrel::test
