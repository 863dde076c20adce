#pragma once

#include <QString>
#include <QStringList>

namespace nuvrel::e2e {

// A relaunched process's part of the road: 0 when every check held; otherwise it prints
// what failed and returns non-zero. `arguments` follow the role flag.
int runRole(const QString& role, const QStringList& arguments);

// Roles.
inline constexpr const char* kRelaunchShowsRootView = "relaunch-shows-root-view";
// The relaunch's second argument: it must start signed out.
inline constexpr const char* kSignedOut = "signed-out";
// The performance harness's connected run: signs the demo account in against the control plane
// at the first argument (its one-time codes in the file named by the second), connects, and
// prints "bench <name> <value>" lines: the main thread's CPU time and the wall time of the
// connect, and the resident memory 3 s after it.
inline constexpr const char* kBenchConnected = "bench-connected";
// The state a later launch starts from, over the run's folders: the demo account signed in
// against the control plane at the first argument (its one-time codes in the file named by
// the second); the launch then ends through the window's teardown.
inline constexpr const char* kSignedIn = "signed-in";
// As kSignedIn, then connected, then a secure sign-out begun and the process killed once the
// sign-out recorded the tunnel stopped: a later launch finds the sign-out to resume.
inline constexpr const char* kSignOutInterrupted = "sign-out-interrupted";

}  // namespace nuvrel::e2e
