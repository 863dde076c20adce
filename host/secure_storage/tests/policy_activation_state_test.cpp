/*
 * Checks which policy activation documents are accepted, how they are kept in the keychain and how
 * a pending receipt is cleared. One valid document is built from small helpers; each table case
 * edits a fresh copy, encodes it and validates the bytes, so a refusal can be traced to that edit.
 * The service tests run on a fake keychain and compare raw bytes, because a write keeps the
 * caller's spelling while an acknowledgement writes the document anew with sorted keys.
 */
#include "host/secure_storage/policy_activation_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host::testing {
namespace {

using Edit = std::function<void(ValueMap&)>;

// The size limit counts decoded bytes, not characters. 65536 and 65537 bytes both encode to 87384
// characters, so the two target cases differ in decoded size and padding but not in text length.
std::string base64Of(std::size_t bytes) {
  return QByteArray(static_cast<qsizetype>(bytes), 'm').toBase64().toStdString();
}

// Builds an entry without a catalog, which is valid as it stands. The default source version
// matches the receipt in state().
ValueMap entry(std::int64_t publication, std::int64_t source = 3) {
  return ValueMap{{"publicationVersion", publication},
                  {"sourcePolicyVersion", source},
                  {"domainSuffixes", ValueList{"openai.com", "claude.ai"}},
                  {"trusted", ValueMap{{"timestamp", "bWV0YQ=="},
                                       {"snapshot", "bWV0YQ=="},
                                       {"targets", "bWV0YQ=="},
                                       {"target", "bWV0YQ=="}}}};
}

// Copies the versions and suffixes out of the entry, because a catalog that disagrees with its
// entry is refused. The extra notExamined member shows that unknown catalog members are tolerated,
// unlike unknown members of the entry itself.
ValueMap withCatalog(ValueMap e, std::size_t packs = 1) {
  // Parentheses make this a list of the given number of equal packs. They share one id, so the
  // accepted case with 64 packs also shows that repeated ids are no ground for refusal.
  ValueList packList(packs, Value(ValueMap{{"id", "ai"}}));
  e.set("catalog", ValueMap{{"schemaVersion", 2},
                            {"publicationVersion", e.at("publicationVersion")},
                            {"sourcePolicyVersion", e.at("sourcePolicyVersion")},
                            {"domainSuffixes", e.at("domainSuffixes")},
                            {"packs", packList},
                            {"notExamined", true}});
  return e;
}

// Satisfies the rules between the parts: the last known good version 4 is older than the active 5,
// and the receipt names the active entry's versions, 5 and 3. One entry has a catalog and the
// other has none, so both forms are covered.
ValueMap state() {
  return ValueMap{
      {"schemaVersion", 1},
      {"active", withCatalog(entry(5))},
      {"lastKnownGood", entry(4)},
      {"pendingReceipt", ValueMap{{"publicationVersion", 5}, {"sourcePolicyVersion", 3}}}};
}

Bytes encoded(const ValueMap& map) {
  const std::string text = writeJson(Value(map));
  return Bytes(text.begin(), text.end());
}

// Both exception types count as a refusal; which one is thrown is checked in
// SizeLimitAndJsonFailures. Another type would escape and fail the test.
bool valid(const Bytes& document) {
  try {
    PolicyKeychainService::validateState(document);
    return true;
  } catch (const PolicyKeychainFailure&) {
    return false;
  } catch (const FormatError&) {
    return false;
  }
}

// Returns a reference into s, so an edit made through it changes the document that is encoded
// afterwards.
ValueMap& activeOf(ValueMap& s) { return s.find("active")->asMap(); }

TEST(PolicyActivationStateTest, DocumentRules) {
  // Turns an edit of the active entry into an edit of the whole document. The returned function
  // holds its own copy of edit, since it is called later from the table.
  const auto active = [](Edit edit) -> Edit { return [=](ValueMap& s) { edit(activeOf(s)); }; };
  // Drops the catalog along with the change. Otherwise its old suffix list would no longer match
  // and the case would be refused for that reason, hiding the suffix rule being tested.
  const auto suffixes = [&](ValueList list) -> Edit {
    return active([=](ValueMap& e) {
      e.set("domainSuffixes", list);
      e.remove("catalog");
    });
  };
  const auto trusted = [&](const char* key, std::string value) -> Edit {
    return active([=](ValueMap& e) { e.find("trusted")->asMap().set(key, value); });
  };
  ValueList many;
  // The names are all different, so the list of 2049 fails by its length and not by the rule
  // against repeats. The list below leaves out the last one and has exactly 2048.
  for (int i = 0; i < 2049; ++i) many.push_back("s" + std::to_string(i) + ".example");
  ValueList most(many.begin(), many.end() - 1);
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 62 make 254 bytes. Dropping the first character
  // gives 253, and no label exceeds 63 either way, so the total length alone decides both cases.
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');

  const struct {
    const char* name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"as built", [](ValueMap&) {}, true},
      {"nothing active",
       [](ValueMap& s) {
         s.set("active", nullptr);
         s.set("lastKnownGood", nullptr);
         s.set("pendingReceipt", nullptr);
       },
       true},
      {"schemaVersion 2", [](ValueMap& s) { s.set("schemaVersion", 2); }, false},
      {"schemaVersion 1.0", [](ValueMap& s) { s.set("schemaVersion", 1.0); }, false},
      {"no pendingReceipt key", [](ValueMap& s) { s.remove("pendingReceipt"); }, false},
      {"extra key", [](ValueMap& s) { s.set("extra", nullptr); }, false},
      {"null active with last known good",
       [](ValueMap& s) {
         // The receipt is cleared as well, so that the leftover last known good entry is what gets
         // this document refused.
         s.set("active", nullptr);
         s.set("pendingReceipt", nullptr);
       },
       false},
      {"last known good not older", [](ValueMap& s) { s.set("lastKnownGood", entry(5)); }, false},
      {"receipt of another source version",
       [](ValueMap& s) {
         // The publication version 5 still matches the active entry; the source version 4 against
         // its 3 is enough for a refusal.
         s.set("pendingReceipt", ValueMap{{"publicationVersion", 5}, {"sourcePolicyVersion", 4}});
       },
       false},
      {"receipt version 0",
       [](ValueMap& s) {
         s.set("pendingReceipt", ValueMap{{"publicationVersion", 0}, {"sourcePolicyVersion", 3}});
       },
       false},
      {"suffix without dot", suffixes({"localhost"}), false},
      {"suffix in upper case", suffixes({"OpenAI.com"}), false},
      {"suffix repeated", suffixes({"openai.com", "openai.com"}), false},
      {"suffix of 253 bytes", suffixes({long254.substr(1)}), true},
      {"suffix of 254 bytes", suffixes({long254}), false},
      {"2048 suffixes", suffixes(most), true},
      {"2049 suffixes", suffixes(many), false},
      {"no suffixes", suffixes({}), false},
      {"trusted unpadded", trusted("timestamp", "bWV0YQ"), false},
      {"trusted with line break", trusted("snapshot", "bWV0\nYQ=="), false},
      {"trusted empty", trusted("targets", ""), false},
      {"trusted with unused bits", trusted("target", "bWV0YR=="), false},
      {"target of 65536 bytes", trusted("target", base64Of(65536)), true},
      {"target of 65537 bytes", trusted("target", base64Of(65537)), false},
      {"catalog suffixes reordered", active([](ValueMap& e) {
         // The same two suffixes in another order: the catalog's list is compared as a sequence,
         // not as a set.
         e.find("catalog")->asMap().set("domainSuffixes", ValueList{"claude.ai", "openai.com"});
       }),
       false},
      {"catalog without packs", active([](ValueMap& e) { e = withCatalog(entry(5), 0); }), false},
      {"catalog with 64 packs", active([](ValueMap& e) { e = withCatalog(entry(5), 64); }), true},
      {"catalog with 65 packs", active([](ValueMap& e) { e = withCatalog(entry(5), 65); }), false},
      {"catalog of another version",
       active([](ValueMap& e) { e.find("catalog")->asMap().set("publicationVersion", 6); }), false},
      {"entry with extra key", active([](ValueMap& e) { e.set("note", "x"); }), false},
  };
  for (const auto& c : cases) {
    ValueMap s = state();
    c.edit(s);
    EXPECT_EQ(valid(encoded(s)), c.accepted) << c.name;
  }
}

TEST(PolicyActivationStateTest, SizeLimitAndJsonFailures) {
  Bytes document = encoded(state());
  // JSON allows spaces after the opening brace, so the padding brings the document to exactly
  // kMaxStateBytes without changing its meaning. One more space then crosses the limit.
  document.insert(document.begin() + 1, PolicyKeychainService::kMaxStateBytes - document.size(),
                  ' ');
  EXPECT_TRUE(valid(document));
  document.insert(document.begin() + 1, ' ');
  EXPECT_THROW(PolicyKeychainService::validateState(document), PolicyKeychainFailure);
  // Empty input is refused by the service's own failure type and not as a parse error. Text that
  // is cut short gives FormatError, while an array parses well and then fails as a state.
  EXPECT_THROW(PolicyKeychainService::validateState({}), PolicyKeychainFailure);
  EXPECT_THROW(PolicyKeychainService::validateState(bytesOf("{\"a\":")), FormatError);
  EXPECT_THROW(PolicyKeychainService::validateState(bytesOf("[]")), PolicyKeychainFailure);
}

class PolicyKeychainServiceTest : public SecureStorageTest {
 protected:
  PolicyKeychainService service{SystemKeychainDataStore::policyStore(fakeKeychain, bundle)};
  // The names are written out here so that the test fails if the service stores its document under
  // another key.
  KeychainItemKey item{QStringLiteral("com.nuvrel.client.production.policy.v2"),
                       QStringLiteral("activation-state-v1"), std::nullopt};
};

TEST_F(PolicyKeychainServiceTest, StoresTheDocumentBytesUnchanged) {
  EXPECT_EQ(service.readState(), std::nullopt);
  Bytes document = encoded(state());
  // The added space would vanish if the service parsed the document and wrote it out again, so
  // equality proves that the bytes are kept.
  document.insert(document.begin() + 1, ' ');  // spelled its own way
  service.writeState(document);
  EXPECT_EQ(service.readState(), document);
  EXPECT_THROW(service.writeState(bytesOf("{}")), PolicyKeychainFailure);
  EXPECT_EQ(fakeKeychain->item(item)->data, document) << "a refused write changes nothing";

  // Puts an invalid document behind the service's back, which shows that reading validates too and
  // does not rely on the check made when writing.
  fakeKeychain->put(item, bytesOf("{\"schemaVersion\":1}"));
  EXPECT_THROW(service.readState(), PolicyKeychainFailure);
  fakeKeychain->setLocked(true);
  EXPECT_THROW(service.readState(), PolicyKeychainFailure);
  EXPECT_THROW(service.acknowledgeReceipt(5), PolicyKeychainFailure);
}

// Version 0 is refused even though nothing is stored, so the argument is checked by itself.
// Version 4 is the last known good one, but the receipt waits for 5, so the document keeps its
// bytes.
TEST_F(PolicyKeychainServiceTest, AcknowledgeClearsOnlyTheMatchingReceipt) {
  EXPECT_THROW(service.acknowledgeReceipt(0), PolicyKeychainFailure);
  EXPECT_NO_THROW(service.acknowledgeReceipt(5)) << "nothing stored";
  service.writeState(encoded(state()));
  service.acknowledgeReceipt(4);
  EXPECT_EQ(service.readState(), encoded(state()));

  service.acknowledgeReceipt(5);
  ValueMap expected = state();
  expected.set("pendingReceipt", nullptr);
  const std::string sorted = writeJson(Value(expected), JsonStyle::SortedKeys);
  EXPECT_EQ(service.readState(), Bytes(sorted.begin(), sorted.end()));
  // The number of calls so far is also the index of the next one. The receipt is already null, so
  // the repeated acknowledgement reads once and writes nothing.
  const std::size_t calls = fakeKeychain->callCount();
  service.acknowledgeReceipt(5);
  EXPECT_EQ(service.readState(), Bytes(sorted.begin(), sorted.end()));
  EXPECT_EQ(fakeKeychain->operations()[calls], KeychainOperation::kRead);
  EXPECT_EQ(fakeKeychain->callCount(), calls + 2) << "one read to acknowledge, one to check";
}

// The second argument is the largest decoded size: eight characters with two pads decode to four
// bytes, which fit 4 but not 3. Missing padding, the URL-safe alphabet, a number and a text of
// pads alone are refused.
TEST(CanonicalBase64Test, Rules) {
  EXPECT_TRUE(isCanonicalBase64(Value("bWV0YQ=="), 4));
  EXPECT_FALSE(isCanonicalBase64(Value("bWV0YQ=="), 3));
  EXPECT_FALSE(isCanonicalBase64(Value("bWV0YQ"), 4));
  EXPECT_FALSE(isCanonicalBase64(Value("bW-0YQ=="), 4));
  EXPECT_FALSE(isCanonicalBase64(Value(7), 4));
  EXPECT_FALSE(isCanonicalBase64(Value("===="), 4));
}

}  // namespace
}  // namespace nuvrel::host::testing
