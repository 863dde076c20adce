#pragma once

#include <QWidget>

#include "base/async/future.h"
#include "client/app/composition_context.h"
#include "embedder/binary_messenger.h"

namespace nuvrel::app {

// The composition root of the UI application: builds what the application needs and shows
// the root view in the host window's content. Completes once the root view is in place; the
// restores it starts go on afterwards. On the process-wide scheduler and event log.
Future<void> runNuvrelApp(BinaryMessenger& messenger, QWidget& content);

// The same on the given scheduler and event log. The context lives as long as `content`.
Future<CompositionContext*> composeNuvrelApp(BinaryMessenger& messenger, QWidget& content,
                                             AppEnvironment environment);

}  // namespace nuvrel::app
