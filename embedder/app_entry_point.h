#pragma once

class QWidget;

namespace nuvrel {
class BinaryMessenger;
class PluginRegistry;
}  // namespace nuvrel

// The one symbol that libnuvrel_app.so exports. The host calls it once, on the main thread,
// after its QApplication exists:
// - messenger: the UI application's side of the channel link; the host's handlers answer it;
// - content: the window's content widget, which the UI application fills with its root view;
// - registry: the host's plug-ins (already registered).
// All three live until the process ends. The return value is 0 when the UI application is
// running, anything else when it could not start; no exception crosses this boundary.
//
// This is a C++ ABI, not a C one: both sides pass C++ objects and share Qt and the C++
// runtime, so the library and the host must be built by the same compiler, with the same
// flags and Qt, from this source tree. The library keeps every other symbol hidden (its own
// copy of the base and embedder code included), so nothing else binds across the boundary.
#define NUVREL_APP_EXPORT __attribute__((visibility("default")))

extern "C" NUVREL_APP_EXPORT int nuvrel_app_main(nuvrel::BinaryMessenger* messenger,
                                                 QWidget* content,
                                                 nuvrel::PluginRegistry* registry);

namespace nuvrel {
using AppEntryPoint = int (*)(BinaryMessenger*, QWidget*, PluginRegistry*);
inline constexpr const char* kAppEntryPointName = "nuvrel_app_main";
}  // namespace nuvrel
