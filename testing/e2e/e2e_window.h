#pragma once

#include <QString>
#include <chrono>
#include <string>

#include "testing/e2e/e2e_harness.h"

namespace nuvrel::e2e {

// What a user does in the window and sees there, by the widgets' object names.

// The visible widget of that name once it takes input, or none when it did not in time.
QWidget* enabledWidget(const AppLaunch& launch, const QString& name,
                       std::chrono::milliseconds budget = std::chrono::seconds(20));

// Clicks the widget as a user would, once it is there and takes input.
bool clickWhenEnabled(const AppLaunch& launch, const QString& name);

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

}  // namespace nuvrel::e2e
