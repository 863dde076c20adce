#pragma once

#include <QFile>
#include <QString>
#include <functional>

#include "base/json.h"
#include "base/value.h"
#include "client/connection/native_routing_catalog_source.h"

namespace nuvrel::app::test {

// The shipped catalog document, for tests to vary.
inline Value shippedCatalogDocument() {
  QFile file(QString::fromLatin1(NativeRoutingCatalogSource::kAssetPath));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return parseJson(file.readAll().toStdString());
}

inline Value* packOf(Value& document, std::string_view packId) {
  for (Value& pack : document.asMap().find("packs")->asList()) {
    if (pack.get("packId")->asString() == packId) return &pack;
  }
  return nullptr;
}

inline ValueList names(std::initializer_list<const char*> list) {
  ValueList out;
  for (const char* name : list) out.emplace_back(name);
  return out;
}

// The shipped document with another revision and whatever `change` does to it.
inline QString catalogText(std::int64_t revision, const std::function<void(Value&)>& change = {}) {
  Value document = shippedCatalogDocument();
  document.asMap().set("publicationVersion", revision);
  if (change) change(document);
  return QString::fromStdString(writeJson(document));
}

// `count` long suffixes, ascending: enough to break the configuration's size cap.
inline ValueList manySuffixes(int count) {
  ValueList out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(QStringLiteral("s%1.a-rather-long-service-domain-name.example")
                         .arg(i, 4, 10, QLatin1Char('0'))
                         .toStdString());
  }
  return out;
}

}  // namespace nuvrel::app::test
