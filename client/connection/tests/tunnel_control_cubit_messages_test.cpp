// What a failed connect of the tunnel control cubit shows.
#include <gtest/gtest.h>

#include "client/connection/tests/tunnel_control_test_support.h"
#include "client/connection/tunnel_control_cubit.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST_F(TunnelControlTest, ConnectFailureMessages) {
  // One failure thrown from prepare and the message it must give. The parameter is filled only
  // where the message shows a code.
  struct Case {
    std::exception_ptr failure;
    QString key;
    std::optional<QString> parameter;
  };
  auto native = [](const char* code) {
    return std::make_exception_ptr(NativeConnectionFailure(code));
  };
  // Failures without a text of their own fall to tunnelStartFailedCode, with the code as
  // parameter: connection.node_unavailable is shown as it is, while the engine's
  // update.preparation_in_progress becomes "unknown". The same code can also map differently by
  // its message, as the disk-full row shows.
  const std::vector<Case> cases = {
      {native("routing.selection_unavailable"), QStringLiteral("reviewWebsiteChoices"), {}},
      {native("connection.stop_pending"), QStringLiteral("waitPreviousStop"), {}},
      {native("connection.local_stop_required"), QStringLiteral("confirmTunnelStoppedFailed"), {}},
      {native("connection.owner_changed"), QStringLiteral("signInAgainDevice"), {}},
      {native("authentication.required"), QStringLiteral("signInAgainDevice"), {}},
      {native("connection.node_unavailable"), QStringLiteral("tunnelStartFailedCode"),
       QStringLiteral("connection.node_unavailable")},
      // Stored data damaged on this computer (set aside by the host), and a full disk.
      {native("connection.native_invalid"), QStringLiteral("storedDataDamaged"), {}},
      {std::make_exception_ptr(NativeConnectionFailure("connection.native_unavailable",
                                                       std::nullopt, std::nullopt,
                                                       QString::fromLatin1(kStorageFullMessage))),
       QStringLiteral("diskFull"),
       {}},
      {std::make_exception_ptr(TunnelEngineException(TunnelFailure{"vpn.conflict"},
                                                     QStringLiteral("Another VPN is active."))),
       QStringLiteral("anotherVpnActive"),
       {}},
      {std::make_exception_ptr(
           TunnelEngineException(TunnelFailure{"vpn.configuration_permission_unavailable"})),
       QStringLiteral("vpnConfigurationPermissionUnavailable"),
       {}},
      {std::make_exception_ptr(
           TunnelEngineException(TunnelFailure{"update.preparation_in_progress"})),
       QStringLiteral("tunnelStartFailedCode"), QStringLiteral("unknown")},
      {std::make_exception_ptr(StateError(QStringLiteral("Nuvrel runtime is not configured."))),
       QStringLiteral("startTunnelFailed"),
       {}},
  };
  // One cubit serves all rows, so each row also proves that a failed connect leaves it able to try
  // again and that the new error replaces the last.
  ready();
  for (const Case& c : cases) {
    prepareFailure = c.failure;
    connect();
    EXPECT_EQ(state().errorMessageKey, c.key);
    // Compared as an optional, so a leftover counts as a failure: the row after
    // connection.node_unavailable expects no parameter at all.
    EXPECT_EQ(state().errorMessageParameter, c.parameter);
    // A failed connect ends in disconnected; the failed status is not used for it.
    EXPECT_EQ(state().status, TunnelStatus::disconnected);
  }
  EXPECT_EQ(reportedStages.back(), QStringLiteral("prepare"));
  // The install step's refusal asks for the VPN permission.
  prepareFailure.reset();
  // Reached only because prepareFailure was cleared; otherwise connect would end before the start.
  // The failure stays set until the next assignment, so each connect below meets the latest one.
  tunnel_.startFailure =
      std::make_exception_ptr(NativeConnectionFailure("connection.native_unavailable"));
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("vpnPermissionRequired"));
  // The stage moves from prepare to tunnelStart, which is what separates this failure from the
  // same code in the prepare step.
  EXPECT_EQ(reportedStages.back(), QStringLiteral("tunnelStart"));
  // A full disk at the start is no permission problem.
  tunnel_.startFailure = std::make_exception_ptr(
      NativeConnectionFailure("connection.native_unavailable", std::nullopt, std::nullopt,
                              QString::fromLatin1(kStorageFullMessage)));
  connect();
  // Code and stage equal those of the permission case above; only the message differs, so it has
  // to be examined before the permission text is chosen.
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("diskFull"));
  // A cancelled connect is traced so.
  tunnel_.startFailure = std::make_exception_ptr(NativeConnectionFailure("connection.cancelled"));
  connect();
  EXPECT_EQ(traceOutcomes("connect").back(), "cancelled");
}

TEST(TunnelControlStateTest, ErrorMessageComesFromTheCatalogue) {
  // The two lookups put different prefixes on their results, so the text returned shows which of
  // them was used.
  TunnelMessageTexts texts{[](const QString& key) { return QStringLiteral("text:") + key; },
                           [](const QString& code) { return QStringLiteral("code:") + code; }};
  TunnelControlState state;
  // Without a key there is no message, rather than an empty one.
  EXPECT_EQ(state.errorMessage(texts), std::nullopt);
  state.errorMessageKey = QStringLiteral("waitPreviousStop");
  EXPECT_EQ(state.errorMessage(texts), QStringLiteral("text:waitPreviousStop"));
  state.errorMessageKey = QStringLiteral("tunnelStartFailedCode");
  state.errorMessageParameter = QStringLiteral("connection.unavailable");
  // For this key the parameter goes to the code lookup and the key itself doesn't appear in the
  // result.
  EXPECT_EQ(state.errorMessage(texts), QStringLiteral("code:connection.unavailable"));
}

}  // namespace
}  // namespace nuvrel::app
