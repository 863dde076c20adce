#include "host/PolicyNativeBridge/policy_bridge_library.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QFile>

#include "base/failure.h"

namespace nuvrel::host {
namespace {

constexpr const char* kLibraryFileName = "libnuvrel_policybridge.so";

[[noreturn]] void unavailable() {
  throw Failure("bridge.unavailable", QStringLiteral("The policy bridge could not be loaded."));
}

}  // namespace

std::shared_ptr<const PolicyBridgeLibrary> PolicyBridgeLibrary::load(const QString& path) {
  // RTLD_LOCAL keeps the verifier's symbols out of the host's namespace.
  void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) unavailable();
  auto* invoke = reinterpret_cast<PolicyBridgeInvokeFunction>(dlsym(handle, "PolicyBridgeInvoke"));
  auto* free = reinterpret_cast<PolicyBridgeFreeFunction>(dlsym(handle, "PolicyBridgeFree"));
  if (invoke == nullptr || free == nullptr) {
    dlclose(handle);
    unavailable();
  }
  return std::shared_ptr<const PolicyBridgeLibrary>(new PolicyBridgeLibrary(handle, invoke, free));
}

// Only the copy shipped beside the executable: a fixed fallback path could load whatever
// library another user left there.
QString PolicyBridgeLibrary::defaultPath() {
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') +
         QLatin1String(kLibraryFileName);
}

PolicyBridgeLibrary::~PolicyBridgeLibrary() { dlclose(handle_); }

}  // namespace nuvrel::host
