#pragma once

#include <QByteArray>
#include <cstdint>

namespace nuvrel::fake {

// A valid schema-2 routing catalog: the two mandatory AI packs and two optional ones.
QByteArray defaultRoutingCatalogDocument(std::int64_t publicationVersion = 1);

}  // namespace nuvrel::fake
