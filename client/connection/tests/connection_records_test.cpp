/*
 * Checks how a session's key is read from its tokens, how an enrollment is summed up for
 * diagnostics, and that a configuration's text keeps its credential and host out.
 */
#include "client/connection/connection_records.h"

#include <gtest/gtest.h>

#include "client/connection/tests/connection_test_support.h"

namespace nuvrel::app {
namespace {

using namespace test;

// 43 characters, a length the parser accepts; the refused tokens below use 42 and 300.
const QString kSecret = QString(43, QLatin1Char('s'));

TEST(SessionTokenKeyTest, KeyOfTheSessionToken) {
  const QString native = QStringLiteral("n2.%1.%2.%3").arg(kTenantId, kSessionId, kSecret);
  const QString opaque = QStringLiteral("n3.%1.%2.%3").arg(kTenantId, kSessionId, kSecret);
  const SessionTokenKey key{kTenantId, kSessionId};
  // The third field carries the token here, so the "jwt" in the second is passed over. In the next
  // case the third field is empty and the key comes from the second.
  EXPECT_EQ(sessionTokenKey({"u", "jwt", native}), key);
  EXPECT_EQ(sessionTokenKey({"u", opaque, QString()}), key);  // opaque: the identity token
  EXPECT_EQ(key.text(), kTenantId + "." + kSessionId);

  const QString zero = QStringLiteral("00000000-0000-0000-0000-000000000000");
  const QString upper = QStringLiteral("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
  // Each token departs from the accepted form in one place: the tenant id, an upper-case session
  // id, the prefix n1, a fifth part, a secret one character short, and one far too long.
  for (const QString& token :
       {QStringLiteral("n2.%1.%2.%3").arg(zero, kSessionId, kSecret),
        QStringLiteral("n2.%1.%2.%3").arg(kTenantId, upper, kSecret),
        QStringLiteral("n1.%1.%2.%3").arg(kTenantId, kSessionId, kSecret),
        QStringLiteral("n2.%1.%2.%3.x").arg(kTenantId, kSessionId, kSecret),
        QStringLiteral("n2.%1.%2.%3").arg(kTenantId, kSessionId, kSecret.left(42)),
        QStringLiteral("n2.%1.%2.%3").arg(kTenantId, kSessionId, QString(300, 's'))}) {
    EXPECT_EQ(sessionTokenKey({"u", "jwt", token}), std::nullopt) << token.toStdString();
  }
}

TEST(ConnectionRecordsTest, EnrollmentDiagnosticsAndRedactedConfiguration) {
  NativeNodeSummary selected;
  selected.nodeId = kNodeA;
  selected.configurationRevision = 4;
  selected.selectable = true;
  NativeNodeSummary other = selected;
  other.nodeId = kNodeB;
  other.selectable = false;
  // Two nodes are listed and one of them is selectable, so the total of 2 and the selectable count
  // of 1 cannot be mistaken for each other.
  const auto enrollment = std::make_shared<const NativeDeviceEnrollment>(
      NativeDeviceEnrollment{kDeviceId, selected, {selected, other}, std::nullopt});
  const EnrollmentDiagnostics diagnostics = enrollmentDiagnostics(enrollment);
  EXPECT_EQ(diagnostics.nodeCount, 2);
  EXPECT_EQ(diagnostics.selectableCount, 1);
  EXPECT_EQ(diagnostics.selectedNodeId, kNodeA);
  EXPECT_EQ(diagnostics.selectedConfigurationRevision, 4);
  EXPECT_TRUE(diagnostics.selectedAvailable);

  const ConnectionConfiguration configuration(
      kOperationId, 2, 4, kNodeA, TunnelRoutingMode::full, {"edge.example.net", 443},
      WebSocketTransport{"edge.example.net", "edge.example.net", 443, "/ws"}, kCredential);
  const QString text = configuration.toString();
  EXPECT_FALSE(text.contains(kCredential));
  EXPECT_FALSE(text.contains(QStringLiteral("edge.example.net")));
  // The kind of transport stays readable, which shows that the text was redacted and not simply
  // left empty.
  EXPECT_TRUE(text.contains(QStringLiteral("vless_ws_tls")));
}

}  // namespace
}  // namespace nuvrel::app
