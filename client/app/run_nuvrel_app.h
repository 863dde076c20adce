#pragma once

#include <QWidget>

#include "base/async/future.h"
#include "embedder/binary_messenger.h"

namespace nuvrel::app {

// The composition root of the UI application: builds what the application needs and shows
// the root view in the host window's content. Completes once the root view is in place.
Future<void> runNuvrelApp(BinaryMessenger& messenger, QWidget& content);

}  // namespace nuvrel::app
