#include "client/connection/native_connection_runtime.h"

#include <QRegularExpression>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/json.h"
#include "client/connection/native_connection_runtime_internal.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

namespace {

const QRegularExpression& uuidPattern() {
  static const QRegularExpression pattern =
      anchoredRegex(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  return pattern;
}

const QRegularExpression& hex64Pattern() {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return pattern;
}

}  // namespace

QString InstalledConnectionRecord::toJson() const {
  ValueMap map{{"operationId", operationId.toStdString()},
               {"mode", nameOf(mode).toStdString()},
               {"nodeId", nodeId.toStdString()},
               {"routingKey", routingKey.toStdString()}};
  return text(writeJson(Value(std::move(map))));
}

std::optional<InstalledConnectionRecord> InstalledConnectionRecord::fromJson(const QString& text) {
  try {
    const Value value = parseJson(text.toStdString());
    const StrictDecoder decoder([](const QString&, const QString&) {
      throw FormatError(QStringLiteral("installed connection record invalid"));
    });
    const StrictMap map = decoder.map(value);
    map.exactKeys({"operationId", "mode", "nodeId", "routingKey"});
    InstalledConnectionRecord record;
    record.operationId = map.string("operationId", {&uuidPattern()});
    const auto mode = tunnelRoutingModeFromName(map.string("mode"));
    if (!mode) return std::nullopt;
    record.mode = *mode;
    record.nodeId = map.string("nodeId", {&uuidPattern()});
    record.routingKey = map.string("routingKey", {&hex64Pattern()});
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

QString routingKeyOf(std::int64_t catalogRevision, QStringList packIds) {
  packIds.sort();
  packIds.removeDuplicates();
  ValueList ids;
  for (const QString& id : packIds) ids.push_back(id.toStdString());
  ValueMap map{{"catalogRevision", catalogRevision}, {"packIds", std::move(ids)}};
  return text(sha256Hex(writeJson(Value(std::move(map)))));
}

// Built outside the coroutines: GCC 12 destroys a braced temporary in a coroutine twice.
std::unique_ptr<NativeConnectionRuntime::Prepared> NativeConnectionRuntime::makePrepared(
    NativeConnectionIntent intent, TunnelProfile profile, TunnelCredentials credentials,
    QString routingKey, std::uint64_t generation) {
  return std::make_unique<Prepared>(Prepared{std::move(intent), std::move(profile),
                                             std::move(credentials), std::move(routingKey),
                                             generation});
}

std::unique_ptr<NativeConnectionRuntime::Installed> NativeConnectionRuntime::makeInstalled(
    NativeConnectionIntent intent, QString digest, QString routingKey, bool verified) {
  return std::make_unique<Installed>(
      Installed{std::move(intent), std::move(digest), std::move(routingKey), verified});
}

NativeConnectionRuntime::NativeConnectionRuntime(NativeConnectionBootstrap& bootstrap,
                                                 NativeConnectionPlatform& nativePlatform,
                                                 QString resolver, CatalogLoad catalogSource,
                                                 RoutingSelection routingSelection, Seams seams,
                                                 Scheduler& scheduler)
    : bootstrap_(bootstrap),
      platform_(nativePlatform),
      resolver_(std::move(resolver)),
      catalogSource_(std::move(catalogSource)),
      routingSelection_(std::move(routingSelection)),
      seams_(std::move(seams)),
      scheduler_(scheduler) {
  bootstrap_.setGenerationSource([this] { return generation_; });
  bootstrap_.setSelectionContextProvider([this](ConnectionSession session, QString deviceId) {
    return selectionContext(std::move(session), std::move(deviceId));
  });
}

NativeConnectionRuntime::~NativeConnectionRuntime() {
  bootstrap_.setGenerationSource({});
  bootstrap_.setSelectionContextProvider({});
}

Future<BootstrapSelectionContext> NativeConnectionRuntime::selectionContext(
    ConnectionSession session, QString deviceId) {
  const LifetimeToken alive = guard_.token();
  BootstrapSelectionContext context;
  context.rememberedNodeId = selectedNodeId_;
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  if (record && owns(session, record->intent) && record->intent.deviceId == deviceId) {
    context.installedNodeId = record->intent.nodeId;
  }
  co_return context;
}

void NativeConnectionRuntime::invalidate() {
  ++generation_;
  prepared_.reset();
}

void NativeConnectionRuntime::forgetEnrollment() {
  invalidate();
  ++enrollmentEpoch_;
  enrollment_.reset();
  selectedNodeId_.reset();
}

Future<SharedEnrollment> NativeConnectionRuntime::loadEnrollment() {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t epoch = enrollmentEpoch_;
  SharedEnrollment enrollment = co_await alive.guard(bootstrap_.load());
  // A load that a sign-out overtook must not bring the old account's enrollment back.
  if (enrollmentEpoch_ == epoch) enrollment_ = enrollment;
  co_return enrollment;
}

std::optional<QString> NativeConnectionRuntime::installedNode() const {
  if (!installed_) return std::nullopt;
  return installed_->intent.nodeId;
}

bool NativeConnectionRuntime::hasOutstandingSettlement() const { return settlement_ != nullptr; }

std::optional<QString> NativeConnectionRuntime::selectedNodeId() const {
  if (selectedNodeId_) return selectedNodeId_;
  if (enrollment_ && enrollment_->selectedNode) return enrollment_->selectedNode->nodeId;
  return std::nullopt;
}

Future<std::optional<ConnectionSession>> NativeConnectionRuntime::storedSession() {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(seams_.sessionReader());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

Future<NativeConnectionRuntime::Owner> NativeConnectionRuntime::currentOwner() {
  const LifetimeToken alive = guard_.token();
  std::optional<ConnectionSession> session;
  try {
    session = co_await alive.guard(seams_.sessionReader());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    fail("auth.unavailable");
  }
  if (!session) fail("connection.login_required");
  auto key = sessionTokenKey(*session);
  // A token without a key cannot own a native connection.
  if (!key) fail("connection.login_required");
  Owner owner;
  owner.session = std::move(*session);
  owner.key = std::move(*key);
  co_return owner;
}

Future<SharedEnrollment> NativeConnectionRuntime::currentEnrollment() {
  if (enrollment_) co_return enrollment_;
  const LifetimeToken alive = guard_.token();
  Future<SharedEnrollment> loading = loadEnrollment();
  co_return co_await alive.guard(loading);
}

Future<QString> NativeConnectionRuntime::currentRoutingKey() {
  const LifetimeToken alive = guard_.token();
  RoutingCatalog catalog =
      co_await alive.guard(orFail(catalogSource_(), "connection.catalog_unavailable"));
  QStringList selection =
      co_await alive.guard(orFail(routingSelection_(), "routing.selection_unavailable"));
  requireEntries(catalog, selection);
  co_return routingKeyOf(catalog.revision, routingOf(catalog, selection).selectedPackIds);
}

Future<std::optional<InstalledConnectionRecord>> NativeConnectionRuntime::readRecord() {
  const LifetimeToken alive = guard_.token();
  std::optional<QString> text;
  try {
    text = co_await alive.guard(seams_.store.getString(recordKey()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  co_return InstalledConnectionRecord::fromJson(*text);
}

Future<void> NativeConnectionRuntime::forgetRecordOf(QString operationId) {
  const LifetimeToken alive = guard_.token();
  const auto record = co_await alive.guard(readRecord());
  if (record && record->operationId != operationId) co_return;
  try {
    co_await alive.guard(seams_.store.remove(recordKey()));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // A record left behind is harmless: it names a retired operation and never matches.
  }
}

}  // namespace nuvrel::app
