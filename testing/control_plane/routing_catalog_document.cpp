/*
 * Builds a fixed routing catalog as a value tree and turns it into JSON bytes. The public function
 * fills the catalog-wide fields, uses one helper for string lists and another for packs, and hands
 * the finished tree to the JSON writer. Only the publication version varies between calls, and no
 * state is kept.
 */
#include "testing/control_plane/routing_catalog_document.h"

#include <initializer_list>
#include <string>

#include "base/json.h"
#include "base/value.h"

namespace nuvrel::fake {
namespace {

Value texts(std::initializer_list<const char*> items) {
  ValueList list;
  for (const char* item : items) list.emplace_back(item);
  return list;
}

// The mandatory flag decides two fields together: true gives category "ai" with policy
// "mandatory", false gives "popular" with "optional".
Value pack(const char* id, const char* displayName, bool mandatory, Value suffixes,
           Value guardLabels) {
  return ValueMap{{"packId", id},
                  {"packVersion", 1},
                  {"displayName", displayName},
                  {"category", mandatory ? "ai" : "popular"},
                  {"selectionPolicy", mandatory ? "mandatory" : "optional"},
                  {"exactHosts", ValueList{}},
                  {"domainSuffixes", std::move(suffixes)},
                  {"guardLabels", std::move(guardLabels)}};
}

}  // namespace

QByteArray defaultRoutingCatalogDocument(std::int64_t publicationVersion) {
  // The top-level lists repeat what the packs say. packIds names all four packs, while
  // mandatoryPackIds, domainSuffixes and guardLabels gather the values of the two mandatory ones
  // only, so a change to such a pack has to be made in both places.
  const Value document = ValueMap{
      {"schemaVersion", 2},
      {"sourcePolicyVersion", 5},
      {"publicationVersion", publicationVersion},
      {"defaultRoute", "Direct"},
      {"supportedAiRoute", "AI Tunnel"},
      {"unknownProviderRoute", "Block"},
      {"packIds", texts({"anthropic", "openai", "wikipedia", "x-twitter"})},
      {"mandatoryPackIds", texts({"anthropic", "openai"})},
      {"exactHosts", ValueList{}},
      {"domainSuffixes", texts({"anthropic.com", "chatgpt.com", "claude.ai", "openai.com"})},
      {"guardLabels", texts({"chatgpt", "claude"})},
      {"packs",
       ValueList{pack("anthropic", "Claude", true, texts({"anthropic.com", "claude.ai"}),
                      texts({"claude"})),
                 pack("openai", "ChatGPT", true, texts({"chatgpt.com", "openai.com"}),
                      texts({"chatgpt"})),
                 pack("wikipedia", "Wikipedia", false, texts({"wikipedia.org"}), ValueList{}),
                 pack("x-twitter", "X", false, texts({"twitter.com", "x.com"}), ValueList{})}},
  };
  return QByteArray::fromStdString(writeJson(document));
}

}  // namespace nuvrel::fake
