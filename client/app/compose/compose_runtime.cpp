// The runtime step: the runtime repositories for the build's configuration, the account side
// they carry when configured (or the placeholder's activation holder) and the installation
// services.
#include "client/app/compose/compose.h"

#include "client/app/runtime_repositories.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

void composeRuntime(CompositionContext& context) {
  context.debugPrint = std::make_unique<ThrottledDebugPrint>(context.scheduler);
  const RuntimeRepositoryInputs inputs{context.messenger, context.manifest, *context.preferences,
                                       context.scheduler, context.events,   *context.debugPrint};
  context.runtime.repositories = buildRuntimeRepositories(inputs, context.runtimeConfiguration);
  context.runtime.accountComposition = std::move(context.runtime.repositories->account);
  if (context.runtime.accountComposition) {
    context.runtime.activation = &context.runtime.accountComposition->activation();
  } else {
    context.runtime.unconfiguredActivation = std::make_unique<UnconfiguredActivation>(
        context.manifest, *context.runtime.repositories->auth, *context.preferences,
        context.scheduler, context.events);
    context.runtime.activation = &context.runtime.unconfiguredActivation->activation();
  }
  context.runtime.installation = std::make_unique<InstallationServices>(
      *context.preferences,
      MethodChannel(context.messenger, MethodChannelSecureAuthStore::kChannelName));
}

}  // namespace nuvrel::app
