/*
 * Puts one install into a VPN profile and proves that the preferences kept it. The arguments, the
 * currency of the operation, the tunnel's status and the ownership of the existing profile are
 * tested before the loaded copy is edited, so a refusal there leaves the profile untouched. Then
 * the copy is saved, loaded again and compared field by field. Currency is tested again after each
 * suspension, because the lease or the operation may have changed meanwhile; a false at that point
 * does not undo a save already made.
 */
#include "host/native_runtime/native_apple_tunnel_installer.h"

#include "base/encoding.h"
#include "host/native_runtime/native_apple_tunnel_manager.h"
#include "host/native_runtime/native_stored_tunnel_configuration.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {
namespace {

constexpr std::int64_t kMaxGeneration = 2147483647;

// The reference must belong to this very operation: for an operation id X it has to begin with
// "X.", so a well-formed reference of another install is refused. The id must be lower case, since
// the prefix is compared as text.
bool argumentsHold(const QString& operationId, std::int64_t generation,
                   const QString& materialReference) {
  return isCanonicalUuid(operationId) && operationId == operationId.toLower() && generation >= 1 &&
         generation <= kMaxGeneration && isNativeMaterialReference(materialReference) &&
         materialReference.startsWith(operationId + QLatin1Char('.'));
}

// The cheap tests come first; the currency test runs only when they hold, and its error leaves
// this function.
bool stillCurrent(const NativeAppleTunnelInstaller::Fields& fields) {
  if (fields.cancellation.isCancelled() || !fields.lease.isCurrent()) return false;
  return fields.isCurrent();
}

// The size of four stands for the operation id, generation, material reference and environment
// that installInto writes, so a leftover or added key fails the check. The environment itself is
// compared through isOwnProfile.
bool writtenAsAsked(const VpnProfileConfiguration& profile, const QString& provider,
                    const QString& operationId, std::int64_t generation,
                    const QString& materialReference,
                    const std::optional<QString>& bundleIdentifier) {
  const ValueMap* configuration = providerConfigurationOf(profile);
  return profile.enabled && !profile.onDemandEnabled &&
         providerBundleIdentifierOf(profile) == provider && configuration != nullptr &&
         configuration->size() == 4 && isOwnProfile(profile, bundleIdentifier) &&
         providerText(profile, kNativeOperationIdKey) == operationId &&
         providerInteger(profile, kNativeGenerationKey) == generation &&
         providerText(profile, kNativeMaterialReferenceKey) == materialReference;
}

// The parameters are taken by value because the coroutine outlives the call that started it, and
// perhaps the installer too.
Future<bool> installInto(NativeAppleTunnelInstaller::Fields fields, QString operationId,
                         std::int64_t generation, QString materialReference) {
  if (!argumentsHold(operationId, generation, materialReference)) co_return false;
  if (!stillCurrent(fields)) co_return false;
  // A tunnel that is up or changing is never rewritten under it.
  const VpnStatus status = fields.manager->connection()->status();
  if (status != VpnStatus::kInvalid && status != VpnStatus::kDisconnected) co_return false;
  // A tunnel-provider profile of another provider or environment is refused here. A profile
  // without a protocol, or with one of another kind, goes on and has its protocol replaced.
  const VpnProfileConfiguration existing = fields.manager->configuration();
  if (existing.protocol && existing.protocol->kind == VpnProtocolKind::kTunnelProvider &&
      !isOwnProfile(existing, fields.bundleIdentifier)) {
    co_return false;
  }

  const QString provider = tunnelProviderBundleIdentifier(fields.bundleIdentifier);
  ValueMap configuration{{kNativeOperationIdKey, operationId.toStdString()},
                         {kNativeGenerationKey, generation},
                         {kNativeMaterialReferenceKey, materialReference.toStdString()}};
  configuration.set(kNuvrelEnvironmentKey,
                    nuvrelEnvironmentValue(fields.bundleIdentifier).toStdString());
  // The protocol is replaced whole, not merged, so a retired flag left by an earlier retirement
  // disappears with the old provider configuration.
  fields.manager->editConfiguration([&](VpnProfileConfiguration& profile) {
    profile.protocol = VpnProviderProtocol{VpnProtocolKind::kTunnelProvider, provider,
                                           QStringLiteral("Nuvrel"), false, configuration};
    profile.localizedDescription = isStagingBundleIdentifier(fields.bundleIdentifier)
                                       ? QStringLiteral("Nuvrel Staging")
                                       : QStringLiteral("Nuvrel");
    profile.enabled = true;
    profile.onDemandEnabled = false;  // the rules themselves stay as they were
  });

  co_await fields.save();
  if (!stillCurrent(fields)) co_return false;
  // Without this reload the comparison below would only see the copy edited above, not what the
  // preferences hold.
  co_await fields.load();
  if (!stillCurrent(fields)) co_return false;
  co_return writtenAsAsked(fields.manager->configuration(), provider, operationId, generation,
                           materialReference, fields.bundleIdentifier);
}

}  // namespace

Future<bool> NativeAppleTunnelInstaller::install(QString operationId, std::int64_t generation,
                                                 QString materialReference) const {
  return installInto(fields_, std::move(operationId), generation, std::move(materialReference));
}

}  // namespace nuvrel::host
