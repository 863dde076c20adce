#pragma once

#include <QString>

#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::fake {

// The e-mail of the seeded account with an active subscription and usage mid-period.
inline const QString kDemoEmail = QStringLiteral("demo@nuvrel.test");
// The e-mail of the seeded account without an entitlement, for the blocking page.
inline const QString kBlockedEmail = QStringLiteral("blocked@nuvrel.test");

// Seeds the two demo accounts and the two nodes of the development run.
void seedDemoState(FakeControlPlane& plane);

}  // namespace nuvrel::fake
