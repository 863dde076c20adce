#pragma once

#include <QStringList>

#include "base/async/future.h"
#include "base/async/serial_chain.h"
#include "client/connection/routing_catalog.h"
#include "client/platform/preferences_store.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// The user's optional routing packs and routing mode. Writes run one at a time, in call order.
class NativeRoutingPreferences {
 public:
  static constexpr const char* kSelectionKey = "native-routing-selection-v1";
  static constexpr const char* kModeKey = "native-routing-mode-v1";
  static constexpr qsizetype kMaxSelected = 64;

  explicit NativeRoutingPreferences(PreferencesStore& store) : store_(store) {}
  virtual ~NativeRoutingPreferences() = default;

  // The stored ids, sorted; none stored is empty. FormatError for a stored value of another
  // form.
  virtual Future<QStringList> readSelection();
  // The stored ids that are optional packs of `catalog`.
  virtual Future<QStringList> readForCatalog(RoutingCatalog catalog);
  // Stores the canonical form; fails when the store refuses. ArgumentError for ids that are
  // not pack identifiers or more than 64 of them.
  virtual Future<void> writeSelection(QStringList ids);

  // "ai" or "full" as stored, ai when none is; FormatError for another stored value.
  virtual Future<TunnelRoutingMode> readRoutingMode();
  virtual Future<void> writeRoutingMode(TunnelRoutingMode mode);

  // {"schemaVersion":1,"selectedOptionalPackIds":[...]} with the ids sorted and distinct.
  static QString canonicalSelection(QStringList ids);
  static QStringList parseSelection(const QString& text);

 private:
  PreferencesStore& store_;
  SerialChain writes_;
};

}  // namespace nuvrel::app
