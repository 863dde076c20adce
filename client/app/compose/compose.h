// The composition root's steps, one file of this folder per feature: each composeX fills its
// own group of the CompositionContext from what the steps before it built. run_nuvrel_app.cpp
// calls them in order; the helpers below are the ones more than one feature reads.
#pragma once

#include <QWidget>
#include <optional>

#include "base/async/future.h"
#include "client/app/composition_context.h"
#include "client/connection/connection_records.h"
#include "client/platform/method_channel_external_url_launcher.h"
#include "client/presentation/connection/connection_section.h"
#include "client/presentation/root/device_gate.h"

namespace nuvrel::app {

// The host's diagnostics channel: metadata, the provider journal and the export.
inline constexpr const char* kDiagnosticsChannel = "com.nuvrel.client/diagnostics";

// Support (compose_support.cpp): the event log, the host's diagnostics, the lifecycle, the
// updates, the update recovery and the connection check.
Future<void> openEventLog(CompositionContext* context);
// Starts the host metadata and journal reads and records the start of the application.
void readHostDiagnostics(CompositionContext& context);
// The lifecycle holder over its channel, and the first read of the system extension's status.
void composeLifecycle(CompositionContext& context);
// The update holder and its restore, the update recovery and the connection check.
void composeSupport(CompositionContext& context);

// Runtime (compose_runtime.cpp): the runtime repositories, the account side they carry or the
// placeholder's activation, and the installation services.
void composeRuntime(CompositionContext& context);

// Connection (compose_connection.cpp): the engine, the device holder, tunnel control and,
// with a runtime, the guest nodes and the routing catalog.
void composeConnection(CompositionContext& context);
// Access availability over the composed holders, once their views exist.
void monitorAccess(CompositionContext& context);
// The node the enrolment has selected, if any.
std::optional<NativeNodeSummary> enrolledNode(const DeviceCubit* device);

// Account (compose_account.cpp): the customer holder, start-up safety and the secure sign-out.
void composeAccount(CompositionContext& context);
// The runtime restore order over the account holders.
Future<void> restoreInOrder(CompositionContext* context);
// The restore-session step over whichever account holders are composed.
SessionRestoreSteps sessionRestoreSteps(CompositionContext& context);
MethodChannelExternalUrlLauncher externalUrls(CompositionContext& context);

// Views (compose_views.cpp): the locale, the screens' views of the holders and the root view.
// The locale holder restored from the preferences.
Future<std::shared_ptr<LocaleCubit>> restoreLocale(std::shared_ptr<PreferencesStore> preferences);
// The screens' views of the connection holders, and the account holders' where composed.
void bindPendingHolders(CompositionContext& context);
// The product shell and the root view in `content`, and the language the updates follow.
void composeViews(CompositionContext& context, QWidget& content);

// The device gate (compose_gate.cpp): what it reads and asks, and the changes it follows.
std::optional<GateAccount> gateAccount(const CompositionContext& context);
DeviceGateCollaborators gateCollaborators(CompositionContext& context);
void watchForGate(CompositionContext& context, DeviceGate& gate);
void watchDeviceList(CompositionContext& context);

// The connection section over the connection holders (compose_connection_section.cpp).
ConnectionSectionDependencies connectionDependencies(CompositionContext& context);

// The pages (compose_pages.cpp): placeholder, account, sign-in, settings, then the connection
// section over them; and the blocking account page while the account cannot be used.
PageFactory& buildPageFactories(CompositionContext& context);
std::function<QWidget*(QWidget*)> blockingPage(CompositionContext& context);

}  // namespace nuvrel::app
