/*
 * Keeps the install record, the switch record and the retirement queue as JSON documents in a
 * KeychainDataStore. A read goes from bytes through parseStoredJson and fromValue to the checks,
 * and a write runs the checks first and then toValue and encodeStoredJson. A document that fails
 * on reading is renamed away, and what can still be used of an install record or a queue moves to
 * the retirement queue. The read and write methods take no lock themselves: a caller whose
 * operation has several steps holds a NativeConnectionJournalLock around all of them.
 */
#include "host/secure_storage/connection_journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "base/decoding.h"
#include "base/encoding.h"
#include "host/platform/process/atomic_file.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/native_connection_metadata_store.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// 2^31 - 1, the upper bound of both intent counters, although they are held in 64 bits.
constexpr std::int64_t kMaxCounter = 2147483647;

// The kind matters: readOrSetAside takes kInvalid from a parser as damage and moves the document
// away, so a check used by a parser must fail through here.
void require(bool condition) {
  if (!condition) throw AuthKeychainFailure::invalid();
}

// The user id is free text, limited by its UTF-8 size and not by its characters: 128 two-byte
// letters fill the 256 bytes, and one more is refused.
void validateRequestAndUser(const QString& requestId, const QString& userId) {
  require(matchesPattern(operationIdPattern(), requestId));
  require(utf8SizeWithin(userId, 1, 256));
}

void validateMode(const QString& mode) {
  require(mode == QLatin1String("ai") || mode == QLatin1String("full"));
}

const StrictDecoder& decoder() { return authRecordDecoder(); }

// A JSON null reads as absent, so the key is left out when the record is written again. A stored
// false stays false and is written back.
std::optional<bool> optionalFlag(const StrictMap& map, std::string_view key) {
  return map.optionalBoolean(key, NullMeans::Absent);
}

void setOptional(ValueMap& map, const char* key, const std::optional<bool>& flag) {
  if (flag) map.set(key, *flag);
}

// With requirePrefix the reference must start with the intent's own operation id and the dot,
// which ties the material to this install. A well-formed reference of another operation then
// fails.
void validateInstallRecordForm(const StoredNativeInstallRecord& record, bool requirePrefix) {
  require(record.version == 1);
  require(isMaterialReferenceText(record.materialReference));
  if (requirePrefix) {
    require(record.materialReference.startsWith(record.intent.operationId + QLatin1Char('.')));
  }
}

}  // namespace

bool isJournalUUID(const QString& text) { return isCanonicalUuid(text); }

// The whole text has to match: 36 characters of UUID, the dot and 64 digits, 101 in all.
// Upper-case digits are refused.
bool isMaterialReferenceText(const QString& text) {
  static const QRegularExpression pattern = anchoredRegex(QStringLiteral(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.[0-9a-f]{64}"));
  return matchesPattern(pattern, text);
}

void StoredNativeInstallIntent::validate() const {
  validateRequestAndUser(requestId, userId);
  for (const QString* id : {&tenantId, &sessionId, &operationId, &deviceId, &nodeId}) {
    require(isJournalUUID(*id));
  }
  validateMode(mode);
  // Both counters start at 1, so an intent left at its default of 0 does not pass.
  require(generation >= 1 && generation <= kMaxCounter);
  require(configurationRevision >= 1 && configurationRevision <= kMaxCounter);
}

// The values are matched to the fields by position, so their order must follow the declaration in
// the struct. Eight of them are strings, and swapping two would still compile. Only presence and
// type are looked at here; callers run validate() for the content.
StoredNativeInstallIntent StoredNativeInstallIntent::fromValue(const Value& value) {
  const StrictMap map = decoder().map(value, QStringLiteral("intent"));
  return {map.string("requestId"),   map.string("tenantId"),
          map.string("userId"),      map.string("sessionId"),
          map.string("operationId"), map.string("deviceId"),
          map.string("nodeId"),      map.string("mode"),
          map.integer("generation"), map.integer("configurationRevision")};
}

StoredNativeInstallIntent StoredNativeInstallIntent::fromChannel(const Value& value) {
  // The key set is checked first because fromValue would pass over an extra key without a word.
  decoder().map(value).exactKeys({"requestId", "tenantId", "userId", "sessionId", "operationId",
                                  "deviceId", "nodeId", "mode", "generation",
                                  "configurationRevision"});
  StoredNativeInstallIntent intent = fromValue(value);
  intent.validate();
  return intent;
}

// These key names are the stored format as well as the channel format. Renaming one here without
// fromValue makes documents already on disk unreadable, and they would then be set aside.
Value StoredNativeInstallIntent::toValue() const {
  return ValueMap{
      {"requestId", toStd(requestId)},     {"tenantId", toStd(tenantId)},
      {"userId", toStd(userId)},           {"sessionId", toStd(sessionId)},
      {"operationId", toStd(operationId)}, {"deviceId", toStd(deviceId)},
      {"nodeId", toStd(nodeId)},           {"mode", toStd(mode)},
      {"generation", generation},          {"configurationRevision", configurationRevision}};
}

void StoredNativeSwitchIntent::validate() const {
  validateRequestAndUser(requestId, userId);
  for (const QString* id : {&tenantId, &sessionId, &sourceOperationId, &targetNodeId}) {
    require(isJournalUUID(*id));
  }
  validateMode(mode);
}

StoredNativeSwitchIntent StoredNativeSwitchIntent::fromValue(const Value& value) {
  const StrictMap map = decoder().map(value, QStringLiteral("intent"));
  // Filled by position from seven strings, so the order has to stay that of the struct.
  return {map.string("requestId"), map.string("tenantId"),          map.string("userId"),
          map.string("sessionId"), map.string("sourceOperationId"), map.string("targetNodeId"),
          map.string("mode")};
}

StoredNativeSwitchIntent StoredNativeSwitchIntent::fromChannel(const Value& value) {
  decoder().map(value).exactKeys({"requestId", "tenantId", "userId", "sessionId",
                                  "sourceOperationId", "targetNodeId", "mode"});
  StoredNativeSwitchIntent intent = fromValue(value);
  intent.validate();
  return intent;
}

Value StoredNativeSwitchIntent::toValue() const {
  return ValueMap{{"requestId", toStd(requestId)},
                  {"tenantId", toStd(tenantId)},
                  {"userId", toStd(userId)},
                  {"sessionId", toStd(sessionId)},
                  {"sourceOperationId", toStd(sourceOperationId)},
                  {"targetNodeId", toStd(targetNodeId)},
                  {"mode", toStd(mode)}};
}

StoredNativeInstallRecord StoredNativeInstallRecord::fromValue(const Value& value) {
  const StrictMap map = decoder().map(value, QStringLiteral("record"));
  StoredNativeInstallRecord record;
  record.version = map.integer("version");
  // The nested intent is only decoded here. parsedInstallRecord and parsedQueueEntry validate it
  // afterwards.
  record.intent = StoredNativeInstallIntent::fromValue(map.value("intent"));
  record.materialReference = map.string("materialReference");
  record.materialReady = map.boolean("materialReady");
  record.configurationDigest = map.optionalString("configurationDigest");
  record.stopRequested = optionalFlag(map, "stopRequested");
  record.retired = optionalFlag(map, "retired");
  return record;
}

Value StoredNativeInstallRecord::toValue() const {
  ValueMap map{{"version", version},
               {"intent", intent.toValue()},
               {"materialReference", toStd(materialReference)},
               {"materialReady", materialReady}};
  // An absent digest leaves no key at all instead of a null, which keeps a read and a later write
  // equal.
  if (configurationDigest) map.set("configurationDigest", toStd(*configurationDigest));
  setOptional(map, "stopRequested", stopRequested);
  setOptional(map, "retired", retired);
  return map;
}

Value StoredNativeInstallRecord::channelValue() const {
  return ValueMap{{"materialReady", materialReady},
                  {"stopRequested", isStopRequested()},
                  {"intent", intent.channelValue()}};
}

Value StoredNativeInstallRecord::channelValues(
    const std::vector<StoredNativeInstallRecord>& records) {
  return channelValueList(records);
}

StoredNativeSwitchRecord StoredNativeSwitchRecord::fromValue(const Value& value) {
  const StrictMap map = decoder().map(value, QStringLiteral("record"));
  return {map.integer("version"), StoredNativeSwitchIntent::fromValue(map.value("intent")),
          map.boolean("stopped"), optionalFlag(map, "cancelled")};
}

Value StoredNativeSwitchRecord::toValue() const {
  ValueMap map{{"version", version}, {"intent", intent.toValue()}, {"stopped", stopped}};
  setOptional(map, "cancelled", cancelled);
  return map;
}

Value StoredNativeSwitchRecord::channelValue() const {
  return ValueMap{{"version", version},
                  {"intent", intent.channelValue()},
                  {"stopped", stopped},
                  {"cancelled", isCancelled()}};
}

namespace {

// A journal document that cannot be read or fails its checks would fail every later read, and
// so block every connect for good. The read that finds it sets it aside (renamed beside its
// name, kept for a later look) and fails with "invalid", which names the damage once; the next
// read finds no document. `salvage` gets the bytes first, for what can still be kept.
template <typename Parse>
auto readOrSetAside(KeychainDataStore& store, const char* key, Parse&& parse,
                    const std::function<void(const Bytes&)>& salvage = {})
    -> std::optional<decltype(parse(std::declval<const Bytes&>()))> {
  const QString name = QString::fromLatin1(key);
  std::optional<Bytes> bytes;
  // A read that fails with FileSystemError is treated as damage too: there are no bytes to
  // salvage, so the document is set aside at once. Other exceptions pass through and leave it in
  // place.
  try {
    bytes = store.read(name);
  } catch (const FileSystemError&) {
    store.setAside(name);
    throw AuthKeychainFailure::invalid();
  }
  // No document is a normal state and not a failure; this is also what the read after a set-aside
  // returns.
  if (!bytes) return std::nullopt;
  try {
    return parse(*bytes);
  } catch (const AuthKeychainFailure& failure) {
    // Only kInvalid says that the content is bad. Any other kind is passed on with the document
    // untouched, so a passing trouble does not cost the record.
    if (failure.kind() != AuthKeychainFailure::Kind::kInvalid) throw;
  }
  // Salvage comes before the rename, while the damaged document still has its name. It must not
  // write to that same key, since the rename below would carry the new content away.
  if (salvage) {
    try {
      salvage(*bytes);
    } catch (const std::exception&) {
      // Nothing more can be kept; the document is set aside all the same.
    }
  }
  store.setAside(name);
  throw AuthKeychainFailure::invalid();
}

// Decoding runs with kInvalid as the failure kind, the one readOrSetAside answers by setting the
// document aside.
StoredNativeInstallRecord parsedInstallRecord(const Bytes& bytes) {
  StoredNativeInstallRecord record = withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    return StoredNativeInstallRecord::fromValue(parseStoredJson(bytes));
  });
  validateInstallRecordForm(record, true);
  record.intent.validate();
  return record;
}

StoredNativeSwitchRecord parsedSwitchRecord(const Bytes& bytes) {
  StoredNativeSwitchRecord record = withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    return StoredNativeSwitchRecord::fromValue(parseStoredJson(bytes));
  });
  require(record.version == 1);
  record.intent.validate();
  return record;
}

StoredNativeInstallRecord parsedQueueEntry(const Value& value) {
  StoredNativeInstallRecord entry = withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] {
    return StoredNativeInstallRecord::fromValue(value);
  });
  entry.intent.validate();
  // Queue entries are copies kept for the service; their reference prefix is not checked.
  validateInstallRecordForm(entry, false);
  return entry;
}

std::vector<StoredNativeInstallRecord> parsedRetirements(const Bytes& bytes) {
  // The size is tested before parsing, so an oversized document is never decoded. Exactly 131072
  // bytes still pass.
  require(bytes.size() <= NativeConnectionJournalFiles::kMaxRetirementQueueBytes);
  const Value root =
      withAuthFailures(AuthKeychainFailure::Kind::kInvalid, [&] { return parseStoredJson(bytes); });
  const ValueList& items = withAuthFailures(
      AuthKeychainFailure::Kind::kInvalid,
      [&]() -> const ValueList& { return decoder().list(root, QStringLiteral("queue")).items(); });
  std::vector<StoredNativeInstallRecord> queue;
  for (const Value& item : items) queue.push_back(parsedQueueEntry(item));
  // One entry too many makes the whole document invalid. With 33 good entries the read fails,
  // readableRetirements keeps the first 32, and the next read returns those.
  require(queue.size() <= NativeConnectionJournalFiles::kMaxRetirements);
  return queue;
}

// The entries of a damaged queue that still pass their checks: stops the service still needs.
std::vector<StoredNativeInstallRecord> readableRetirements(const Bytes& bytes) {
  // Text that is no JSON at all throws from parseStoredJson. readOrSetAside catches that around
  // its salvage call, and nothing is kept.
  std::vector<StoredNativeInstallRecord> kept;
  const Value root = parseStoredJson(bytes);
  if (!root.isList()) return kept;
  for (const Value& item : root.asList()) {
    if (kept.size() >= NativeConnectionJournalFiles::kMaxRetirements) break;
    // Each entry is tried on its own, so a bad one costs only itself: from a good, a bad and a
    // good entry the first and third remain, in that order.
    try {
      kept.push_back(parsedQueueEntry(item));
    } catch (const std::exception&) {
    }
  }
  return kept;
}

}  // namespace

std::optional<StoredNativeInstallRecord> NativeConnectionJournalFiles::readNativeInstallRecord()
    const {
  // The intent of a damaged record, when it can still be read, goes to the retirement queue, so
  // that the connection it names is still stopped at the service.
  const auto salvage = [this](const Bytes& bytes) {
    const Value root = parseStoredJson(bytes);
    const StrictMap map = decoder().map(root, QStringLiteral("record"));
    // The entry is built from the two parts a stop needs, not from the whole record. A record
    // refused for its version or for a missing materialReady can therefore still be saved. The
    // version is set to 1 and the stop is requested whatever the record said.
    StoredNativeInstallRecord entry;
    entry.version = 1;
    entry.intent = StoredNativeInstallIntent::fromValue(map.value("intent"));
    entry.materialReference = map.string("materialReference");
    entry.stopRequested = true;
    entry.intent.validate();
    // The prefix is not required here, as a wrong prefix may be the very reason the record was
    // refused.
    validateInstallRecordForm(entry, false);
    std::vector<StoredNativeInstallRecord> queue = readNativeRetirements();
    // Only the intents are compared, because a queued copy of the same install may differ in its
    // flags or digest.
    for (const StoredNativeInstallRecord& queued : queue) {
      if (queued.intent == entry.intent) return;
    }
    // A queue of 32 is left as it is, since writeRetirements would refuse 33.
    if (queue.size() >= kMaxRetirements) return;
    queue.push_back(entry);
    // This write happens before the damaged record is set aside. If the process ends in between,
    // the next read finds the record again and salvages it again, and the comparison above keeps
    // it from being queued twice.
    writeRetirements(queue);
  };
  return readOrSetAside(store_, NativeConnectionMetadataStore::kInstallKey, parsedInstallRecord,
                        salvage);
}

std::optional<StoredNativeSwitchRecord> NativeConnectionJournalFiles::readNativeSwitchRecord()
    const {
  return readOrSetAside(store_, NativeConnectionMetadataStore::kSwitchIntentKey,
                        parsedSwitchRecord);
}

std::vector<StoredNativeInstallRecord> NativeConnectionJournalFiles::readNativeRetirements() const {
  // The entries that still pass their checks are written back after the document is set aside:
  // they are stops the service has not confirmed yet.
  std::vector<StoredNativeInstallRecord> kept;
  const auto salvage = [&kept](const Bytes& bytes) { kept = readableRetirements(bytes); };
  try {
    // A missing queue document reads as an empty queue.
    return readOrSetAside(store_, NativeConnectionMetadataStore::kRetirementQueueKey,
                          parsedRetirements, salvage)
        .value_or(std::vector<StoredNativeInstallRecord>{});
  } catch (const AuthKeychainFailure& failure) {
    // The write waits until here because the damaged document had to leave the key first. The
    // failure is still thrown on, so the caller learns of the damage once, and the next read
    // returns the kept entries.
    if (failure.kind() == AuthKeychainFailure::Kind::kInvalid && !kept.empty()) {
      writeRetirements(kept);
    }
    throw;
  }
}

void NativeConnectionJournalFiles::writeInstallRecord(
    const StoredNativeInstallRecord& record) const {
  // Checked before the store is touched, so a refused record leaves the previous document as it
  // was.
  record.intent.validate();
  validateInstallRecordForm(record, true);
  store_.write(encodeStoredJson(record.toValue()),
               QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
}

void NativeConnectionJournalFiles::writeSwitchRecord(const StoredNativeSwitchRecord& record) const {
  record.intent.validate();
  require(record.version == 1);
  store_.write(encodeStoredJson(record.toValue()),
               QString::fromLatin1(NativeConnectionMetadataStore::kSwitchIntentKey));
}

void NativeConnectionJournalFiles::removeSwitchRecord() const {
  store_.remove(QString::fromLatin1(NativeConnectionMetadataStore::kSwitchIntentKey));
}

// The queue is replaced as a whole. Every entry is checked and the text encoded before the store
// is called, so one bad entry refuses the write and the stored queue stays unchanged.
void NativeConnectionJournalFiles::writeRetirements(
    const std::vector<StoredNativeInstallRecord>& queue) const {
  require(queue.size() <= kMaxRetirements);
  ValueList entries;
  for (const StoredNativeInstallRecord& entry : queue) {
    entry.intent.validate();
    validateInstallRecordForm(entry, false);
    entries.push_back(entry.toValue());
  }
  const Bytes bytes = encodeStoredJson(Value(std::move(entries)));
  // The same limit parsedRetirements applies, so that a queue written here can be read again. A
  // full queue of 32 has 4096 bytes for each entry on average.
  require(bytes.size() <= kMaxRetirementQueueBytes);
  store_.write(bytes, QString::fromLatin1(NativeConnectionMetadataStore::kRetirementQueueKey));
}

// A retired record still names its owner, with the flag set, and the caller decides what that
// means. This is a full journal read: a damaged record throws and is set aside here as well.
std::optional<InstalledConnectionOwner> installedConnectionOwner(KeychainDataStore& metadataStore) {
  const std::optional<StoredNativeInstallRecord> record =
      NativeConnectionJournalFiles(metadataStore).readNativeInstallRecord();
  if (!record) return std::nullopt;
  return InstalledConnectionOwner{record->isRetired(), record->intent.userId,
                                  record->intent.tenantId};
}

namespace {

// One entry for each lock file this process holds. The descriptor is open as long as the depth is
// above zero.
struct HeldJournalLock {
  int descriptor = -1;
  int depth = 0;
};

std::mutex& lockTableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Touched only with lockTableMutex() held.
std::map<QString, HeldJournalLock>& lockTable() {
  static std::map<QString, HeldJournalLock> table;
  return table;
}

// -1 when the journal directory does not exist: then there is no document to guard, readers
// answer "none" and every write fails on its own, just as without the lock.
int openLockFile(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps the descriptor
  // out of programs started later, which would otherwise keep the lock alive after this process
  // closes it.
  const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) return -1;
  if (fd < 0) throw FileSystemError(QStringLiteral("Opening the journal lock failed."), errno);
  struct stat info {};
  // The checks use the open descriptor and not the path, so they are about the very file that gets
  // locked: a regular file of the effective user with a single name.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_nlink != 1) {
    ::close(fd);
    throw FileSystemError(QStringLiteral("The journal lock is not a private file."), EPERM);
  }
  int status = 0;
  // The call blocks until the other holder lets go, and a signal can break the wait off, so EINTR
  // starts it again.
  do {
    status = ::flock(fd, LOCK_EX);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw FileSystemError(QStringLiteral("Locking the journal failed."), error);
  }
  return fd;
}

}  // namespace

NativeConnectionJournalLock::NativeConnectionJournalLock(KeychainDataStore& metadataStore) {
  const auto* files = dynamic_cast<const NativeConnectionMetadataStore*>(&metadataStore);
  // Without a directory there is no lock file. path_ stays empty, which tells the destructor that
  // it has nothing to release.
  if (files == nullptr || !files->directory()) return;
  const QString path = QDir(*files->directory()).filePath(QString::fromLatin1(kLockFileName));
  // The mutex stays held while openLockFile waits for another process, so other threads that
  // create or destroy a journal lock wait too.
  const std::lock_guard<std::mutex> guard(lockTableMutex());
  HeldJournalLock& held = lockTable()[path];
  // Only the first holder opens the file. A second open and flock in the same process would
  // conflict with the first one and wait forever, so nested locks are only counted.
  if (held.depth == 0) {
    try {
      held.descriptor = openLockFile(path);
    } catch (...) {
      // The lookup above has already added an entry. It has to go, or the table would keep one
      // with no open file.
      lockTable().erase(path);
      throw;
    }
    if (held.descriptor < 0) {
      lockTable().erase(path);
      return;
    }
  }
  ++held.depth;
  // Set last, once the depth is counted, so that each counted lock is released exactly once.
  path_ = path;
}

NativeConnectionJournalLock::~NativeConnectionJournalLock() {
  if (path_.isEmpty()) return;
  const std::lock_guard<std::mutex> guard(lockTableMutex());
  auto found = lockTable().find(path_);
  // Only the last holder unlocks. Two nested locks raise the depth to 1 and 2; the inner
  // destructor brings it to 1 and returns, the outer one reaches 0, closes the file and drops the
  // entry.
  if (found == lockTable().end() || --found->second.depth > 0) return;
  ::flock(found->second.descriptor, LOCK_UN);
  ::close(found->second.descriptor);
  lockTable().erase(found);
}

}  // namespace nuvrel::host
