#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <string>

#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"

namespace nuvrel::e2e {

// What a user does in the window and sees there, by the widgets' object names.

// The visible widget of that name once it takes input, or none when it did not in time.
QWidget* enabledWidget(const AppLaunch& launch, const QString& name,
                       std::chrono::milliseconds budget = std::chrono::seconds(20));

// Clicks the widget as a user would, once it is there and takes input.
bool clickWhenEnabled(const AppLaunch& launch, const QString& name);

// Opens the settings (its navigation item, or Ctrl+, where the item is not shown), asks to sign
// out and confirms; true once each click went in.
bool askToSignOut(AppLaunch& launch);

// Whether a visible label of that name reads `text` within the budget.
bool labelShows(AppLaunch& launch, const QString& name, const QString& text,
                std::chrono::milliseconds budget);

// What the visible labels of that name read, for a failure's message.
std::string labelsOf(AppLaunch& launch, const QString& name);

// Opens the login sheet with the widget named `opener` (the power button: sign in to connect),
// types `email` and asks for a code; true once the sheet's request went out.
bool requestCodeInSheet(const AppLaunch& launch, const QString& email,
                        const QString& opener = QStringLiteral("connection-power-button"));

// Types a code into the sheet's field as the user does, replacing what it held.
bool typeCodeInSheet(const AppLaunch& launch, const QString& code);

// A road in the real window, as a user runs it on the real event loop, against its own fake
// control plane seeded with the demo state; each test its own run folders, each step under
// the watchdog. The loaded UI application and any relaunch talk to this run's fake.
class WindowRoadTest : public ::testing::Test {
 protected:
  WindowRoadTest();

  void step(const char* name, std::chrono::seconds budget);

  Watchdog watchdog_;
  // The process's folders from here on.
  RunFolders folders_;
  fake::InProcessControlPlane controlPlane_{roadControlPlaneOptions()};
};

}  // namespace nuvrel::e2e
