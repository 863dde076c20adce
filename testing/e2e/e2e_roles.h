#pragma once

#include <QString>
#include <QStringList>

namespace nuvrel::e2e {

// A relaunched process's part of the road: 0 when every check held; otherwise it prints
// what failed and returns non-zero. `arguments` follow the role flag.
int runRole(const QString& role, const QStringList& arguments);

// Roles.
inline constexpr const char* kRelaunchShowsRootView = "relaunch-shows-root-view";

}  // namespace nuvrel::e2e
