/*
 * Supplies the setting for the native journal tests: sample intents and records, a journal store
 * that can fail on demand, a material sink in memory, and a fixture that joins them to a signed-in
 * service. Code under test reaches the journal files through the fault-injecting store, which
 * counts its calls. The fixture's own helpers go straight to the same files, so planting or
 * inspecting a document neither moves the counters nor sets off a fault. The sample values match
 * the session the fixture signs in, and a test changes single fields to break that match.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/crypto.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/connection_journal_file.h"
#include "host/secure_storage/native_connection_install_journal.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/tests/secure_storage_fixture.h"

namespace nuvrel::host::testing {

inline constexpr const char* kOperation = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kOtherOperation = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr const char* kDevice = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
inline constexpr const char* kOtherDevice = "12121212-3434-4565-8787-909090909090";
inline constexpr const char* kNode = "abababab-cdcd-4efe-8f0f-010101010101";
inline constexpr const char* kOtherNode = "23232323-4545-4676-8989-a1a1a1a1a1a1";
inline constexpr const char* kOtherSessionId = "0f0f0f0f-1e1e-4d2d-8c3c-4b4b4b4b4b4b";

// Makes an id of 43 equal characters. Install intents use 'R' by default and switch intents 'S',
// so an install belongs to a switch only where a test gives it the switch's id.
inline QString requestId(char fill = 'R') { return QString(43, QLatin1Char(fill)); }

// An intent of the session that opaqueSession() signs in.
inline StoredNativeInstallIntent installIntent(const char* operation = kOperation,
                                               std::int64_t generation = 1,
                                               const char* mode = "ai") {
  // The members are filled by position, so this list must follow the order in which the struct
  // declares them.
  return {requestId(),
          QString::fromLatin1(kTenant),
          QStringLiteral("user-1"),
          QString::fromLatin1(kSessionId),
          QString::fromLatin1(operation),
          QString::fromLatin1(kDevice),
          QString::fromLatin1(kNode),
          QString::fromLatin1(mode),
          generation,
          1};
}

// Describes a switch away from the default install, whose operation is the source, to another
// node. An install that is to pass as its target must carry the same request id and node.
inline StoredNativeSwitchIntent switchIntent(char request = 'S', const char* target = kOtherNode) {
  return {requestId(request),
          QString::fromLatin1(kTenant),
          QStringLiteral("user-1"),
          QString::fromLatin1(kSessionId),
          QString::fromLatin1(kOperation),
          QString::fromLatin1(target),
          QStringLiteral("ai")};
}

// Joins the operation id, a dot and the SHA-256 of the generation, a line break and the
// configuration. For generation 1 and "{}" the hashed text is "1", a line break, "{}". The same
// configuration under a new generation thus gets a new reference.
inline QString referenceOf(const QString& operation, std::int64_t generation,
                           const std::string& config) {
  return operation + QLatin1Char('.') +
         QString::fromStdString(sha256Hex(std::to_string(generation) + "\n" + config));
}

// The journal store with faults: the write or remove with the given index, counted from the
// arming, throws FileSystemError and changes nothing. Counts every call.
class FaultyJournalStore final : public KeychainDataStore {
 public:
  explicit FaultyJournalStore(std::shared_ptr<KeychainDataStore> inner)
      : inner_(std::move(inner)) {}

  std::optional<Bytes> read(const QString& key) override {
    ++reads;
    // The bytes are fetched before the hook runs, so a change made by the hook shows up in the
    // next read, not in this one.
    std::optional<Bytes> bytes = inner_->read(key);
    if (onRead) onRead();
    return bytes;
  }
  void write(const Bytes& data, const QString& key) override {
    // The fault comes before the inner store is touched, and the counter goes up after it
    // succeeds. A failed write therefore leaves the file as it was and is not counted in writes.
    mutate();
    inner_->write(data, key);
    ++writes;
  }
  void remove(const QString& key) override {
    mutate();
    inner_->remove(key);
    ++removes;
  }
  void setAside(const QString& key) override {
    // Takes a place in the fault index like a write or a remove, but adds to none of the three
    // counters.
    mutate();
    inner_->setAside(key);
  }
  // Index 0 is the next mutation. The count restarts here, so mutations made before the arming do
  // not matter.
  void failMutationAt(int index) {
    failAt_ = index;
    mutations_ = 0;
  }
  void clearFaults() { failAt_.reset(); }
  int calls() const { return reads + writes + removes; }

  int reads = 0;
  int writes = 0;
  int removes = 0;
  // Runs after every read, for a test that acts at a given point of an operation.
  std::function<void()> onRead;

 private:
  void mutate() {
    // The counter moves only while a fault is armed. With index 1 the first mutation compares 0
    // and passes, and the second compares 1 and throws. The fault is disarmed before the throw, so
    // a retry goes through without clearFaults().
    if (failAt_ && mutations_++ == *failAt_) {
      failAt_.reset();
      throw FileSystemError(QStringLiteral("Injected journal fault."), EIO);
    }
  }
  std::shared_ptr<KeychainDataStore> inner_;
  std::optional<int> failAt_;
  int mutations_ = 0;
};

// Tunnel material in memory, with the reference rule of the real store.
class FakeMaterialSink final : public NativeTunnelMaterialSink {
 public:
  // Computes the reference without storing anything. An empty configuration is the one input it
  // refuses.
  QString checkedMaterialReference(const QString& operationId, std::int64_t generation,
                                   const std::string& configJSON) const override {
    if (configJSON.empty()) throw FormatError(QStringLiteral("empty"), "material.invalid");
    return referenceOf(operationId, generation, configJSON);
  }
  void save(const QString& operationId, std::int64_t generation,
            const std::string& configJSON) const override {
    // Counts attempts, including those that fail. The injected failure comes before the insertion,
    // so it leaves no material, and it resets itself for the retry.
    ++saves;
    if (failNextSave) {
      failNextSave = false;
      throw FormatError(QStringLiteral("Injected material fault."), "material.unavailable");
    }
    const QString reference = referenceOf(operationId, generation, configJSON);
    // emplace() leaves an existing entry alone, so saving the same material again succeeds without
    // a change. A different configuration under the same reference is a conflict.
    auto [it, added] = items.emplace(reference, configJSON);
    if (!added && it->second != configJSON) {
      throw FormatError(QStringLiteral("conflict"), "material.conflict");
    }
  }
  // The interface declares its methods const, so the fake's state has to be mutable.
  mutable std::map<QString, std::string> items;
  mutable int saves = 0;
  mutable bool failNextSave = false;
};

// The service over an in-memory keychain and journal files in a temporary container, signed in
// with opaqueSession().
class NativeJournalTest : public SecureStorageTest {
 protected:
  NativeJournalTest() {
    journalFiles = std::make_shared<NativeConnectionMetadataStore>(container.path(), *bundle);
    // Wraps the store made above instead of opening a second one, so the service and the fixture's
    // helpers see the same files.
    journalStore = std::make_shared<FaultyJournalStore>(journalFiles);
    AuthKeychainService::Environment environment;
    environment.clock = clock;
    environment.bundle = bundle;
    environment.fileAttributes = files;
    // Reports no installed connection, so signInAs() can change the user without being held back
    // by a recorded install. A test of that check builds a service that leaves this callback
    // unset.
    environment.installedConnection = [] { return std::optional<InstalledConnectionOwner>(); };
    environment.newInstallationId = [] { return QStringLiteral("unused"); };
    auth = std::make_unique<AuthKeychainService>(store, journalStore, std::move(environment));
    // Signs in as user-1, the user of installIntent() and switchIntent(), so that their session
    // check passes by default.
    auth->writeSession(opaqueSession());
  }

  // Built on the plain files, so tests can read or plant records between steps while the counts
  // and an armed fault stay as they are.
  NativeConnectionJournalFiles journal() const {
    return NativeConnectionJournalFiles(*journalFiles);
  }
  void signInAs(QString userId) { auth->writeSession(opaqueSession(std::move(userId))); }
  std::optional<std::string> file(const char* key) const {
    const std::optional<Bytes> bytes = journalFiles->read(QString::fromLatin1(key));
    if (!bytes) return std::nullopt;
    return textOf(*bytes);
  }
  void putFile(const char* key, std::string_view text) {
    // Writes the text as given, with no parsing, so a test can plant a damaged document.
    journalFiles->write(bytesOf(text), QString::fromLatin1(key));
  }
  // Every journal document as it is now, for "nothing changed" checks.
  std::map<std::string, std::optional<std::string>> snapshot() const {
    return {{"install", file(NativeConnectionMetadataStore::kInstallKey)},
            {"switch", file(NativeConnectionMetadataStore::kSwitchIntentKey)},
            {"queue", file(NativeConnectionMetadataStore::kRetirementQueueKey)}};
  }
  // Derives the reference and the digest from the same configuration, so the record is consistent
  // in itself. It is neither stopped nor retired unless the caller sets those marks.
  StoredNativeInstallRecord record(const StoredNativeInstallIntent& intent, bool ready = true,
                                   const std::string& config = "{}") const {
    StoredNativeInstallRecord r;
    r.intent = intent;
    r.materialReference = referenceOf(intent.operationId, intent.generation, config);
    r.materialReady = ready;
    r.configurationDigest = QString::fromStdString(sha256Hex(config));
    return r;
  }

  // Declared before the stores and the service and so destroyed after them: the folder stays in
  // place for as long as they exist.
  QTemporaryDir container;
  std::shared_ptr<NativeConnectionMetadataStore> journalFiles;
  std::shared_ptr<FaultyJournalStore> journalStore;
  std::unique_ptr<AuthKeychainService> auth;
};

}  // namespace nuvrel::host::testing
