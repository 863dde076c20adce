/*
 * Runs an application as a child process and works its tray menu over the session bus, as a
 * desktop panel would. The watcher collects the items that register and finds the one that belongs
 * to a process id; the tray item then looks up its menu path, reads the layout and sends clicks.
 * The folders and their environment give the child its own home, and the process wrapper gathers
 * its output and kills it if it outlives its owner. Waits for a condition or an exit turn the
 * event loop, so handlers in this process keep running.
 */
#include "testing/quit/quit_harness.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

namespace nuvrel::quit {
namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Limits one call, not a whole operation: reading the entries makes three calls in a row, so it
// can block for close to 15 seconds.
constexpr int kCallTimeoutMs = 5000;

// One node of the menu tree as GetLayout sends it; a property the application left out is simply
// absent from the map.
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuLayout> children;
};

// Reads must follow the wire order of the (ia{sv}av) structure: id, properties, then children.
// Each child comes wrapped in a variant that holds another such structure, so it is unwrapped and
// read by recursion.
void readLayout(const QDBusArgument& argument, MenuLayout& layout) {
  argument.beginStructure();
  argument >> layout.id >> layout.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    MenuLayout nested;
    readLayout(child.variant().value<QDBusArgument>(), nested);
    layout.children.push_back(std::move(nested));
  }
  argument.endArray();
  argument.endStructure();
}

// A call that keeps the loop running while it waits, so that the fake control plane in
// this process goes on answering the application meanwhile.
QDBusMessage callOnBus(const QDBusMessage& message) {
  return QDBusConnection::sessionBus().call(message, QDBus::BlockWithGui, kCallTimeoutMs);
}

}  // namespace

// The condition is tested before the deadline, so it gets one test even with a zero budget, and a
// change during the last slice still counts. Each round runs the event loop for about 20 ms: a
// budget of 100 ms gives roughly five rounds.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds budget) {
  const QDeadlineTimer deadline(budget);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The object is exported before the name is claimed, so a client that sees the name appear can
// call it at once. The result is false without a bus, or when the path or the name is already
// taken.
bool StatusNotifierWatcher::registerOnSessionBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!bus.registerObject(QLatin1String(kWatcherPath), this,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties)) {
    return false;
  }
  return bus.registerService(QLatin1String(kWatcherService));
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service,
                                                       const QDBusMessage& message) {
  // An item may name its object path instead of its bus name; the sender is its bus name then.
  const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
  // A repeated registration adds no second item, but the signal is still sent.
  if (!items_.contains(name)) items_.push_back(name);
  Q_EMIT StatusNotifierItemRegistered(name);
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) {
  Q_EMIT StatusNotifierHostRegistered();
}

// Asks the bus which process owns each name. An item that has left the bus stays in the list,
// gives an invalid reply and is passed over.
std::optional<QString> StatusNotifierWatcher::itemOf(qint64 pid) const {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  for (const QString& item : items_) {
    if (bus == nullptr) break;
    const QDBusReply<uint> owner = bus->servicePid(item);
    if (owner.isValid() && static_cast<qint64>(owner.value()) == pid) return item;
  }
  return std::nullopt;
}

QString TrayItem::menuPath() const {
  QDBusMessage get = QDBusMessage::createMethodCall(
      service_, QLatin1String(kItemPath), QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << QLatin1String(kItemInterface) << QStringLiteral("Menu");
  const QDBusMessage reply = callOnBus(get);
  // An empty path stands for a failed call, and the callers take it as having no menu.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
  // The value may be a ready object path or one still packed in a bus argument, so both forms are
  // handled.
  if (value.canConvert<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.value<QDBusArgument>().asVariant().value<QDBusObjectPath>().path();
}

std::vector<TrayMenuEntry> TrayItem::entries() const {
  const QString path = menuPath();
  if (path.isEmpty()) return {};
  // Opened as a panel opens it: the application brings the entries up to date first.
  QDBusMessage show = QDBusMessage::createMethodCall(service_, path, QLatin1String(kMenuInterface),
                                                     QStringLiteral("AboutToShow"));
  // Id 0 is the root of the menu.
  show << 0;
  (void)callOnBus(show);
  QDBusMessage get = QDBusMessage::createMethodCall(service_, path, QLatin1String(kMenuInterface),
                                                    QStringLiteral("GetLayout"));
  // Starts at the root, with depth -1 for the whole tree and an empty list for all properties. The
  // reply holds the revision first and the layout second, hence the size check and at(1) below.
  get << 0 << -1 << QStringList();
  const QDBusMessage reply = callOnBus(get);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
  MenuLayout root;
  readLayout(reply.arguments().at(1).value<QDBusArgument>(), root);
  std::vector<TrayMenuEntry> entries;
  for (const MenuLayout& child : root.children) {
    // The protocol leaves out properties that have their default value, so a missing "visible" or
    // "enabled" counts as true. Hidden entries are dropped, so positions in the result count
    // visible ones only.
    if (child.properties.value(QStringLiteral("visible"), true).toBool() == false) continue;
    TrayMenuEntry entry;
    entry.id = child.id;
    entry.label = child.properties.value(QStringLiteral("label")).toString();
    // An underscore marks the access key: "_Quit" becomes "Quit", which can be compared with plain
    // text.
    entry.label.remove(QLatin1Char('_'));
    entry.enabled = child.properties.value(QStringLiteral("enabled"), true).toBool();
    entry.separator =
        child.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
    entries.push_back(entry);
  }
  return entries;
}

// True means that the application answered the event, not that the action behind the entry has
// finished.
bool TrayItem::click(int id) const {
  const QString path = menuPath();
  if (path.isEmpty()) return false;
  QDBusMessage event = QDBusMessage::createMethodCall(service_, path, QLatin1String(kMenuInterface),
                                                      QStringLiteral("Event"));
  // The types must match the signature isvu: the event data is wrapped in a variant, and the
  // timestamp is unsigned.
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
  return callOnBus(event).type() == QDBusMessage::ReplyMessage;
}

// Reads the menu anew on each call. Unless the menu reaches position kQuit and has a separator
// third, its positions are not relied on and nothing is returned.
std::optional<TrayMenuEntry> HostTrayMenu::entry(const TrayItem& item, std::size_t index) {
  const std::vector<TrayMenuEntry> entries = item.entries();
  if (entries.size() <= kQuit || !entries[2].separator) return std::nullopt;
  return entries[index];
}

QuitFolders::QuitFolders() : dir_(QDir::temp().filePath(QStringLiteral("nuvrel-quit.XXXXXX"))) {
  root_ = dir_.path();
  for (const char* name : {"home", "data", "config", "cache", "run", "vault"}) {
    const QString path = QDir(root_).filePath(QLatin1String(name));
    QDir().mkpath(path);
    // The mode mkpath gives depends on the umask, so it is set explicitly; the runtime directory
    // has to be accessible to its owner alone.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

// Works on a copy of the base environment: the variables below replace inherited ones, and the
// rest pass through to the child.
QProcessEnvironment QuitFolders::environment(const QString& origin,
                                             QProcessEnvironment base) const {
  const auto folder = [this](const char* name) {
    return QDir(root_).filePath(QLatin1String(name));
  };
  base.insert(QStringLiteral("HOME"), folder("home"));
  base.insert(QStringLiteral("XDG_DATA_HOME"), folder("data"));
  base.insert(QStringLiteral("XDG_CONFIG_HOME"), folder("config"));
  base.insert(QStringLiteral("XDG_CACHE_HOME"), folder("cache"));
  base.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder("run"));
  base.insert(QStringLiteral("NUVREL_KEYCHAIN"), QStringLiteral("vault"));
  base.insert(QStringLiteral("NUVREL_KEYCHAIN_VAULT_DIR"), folder("vault"));
  base.insert(QStringLiteral("NUVREL_CONTROL_PLANE_ORIGIN"), origin);
  // The end-to-end harness's roles prepare state over the same folders.
  base.insert(QStringLiteral("NUVREL_E2E_ROOT"), root_);
  return base;
}

// The handlers are connected before the start so that early output is collected. They capture this
// object, so it must stay at its address.
AppProcess::AppProcess(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment) {
  process_.setProcessEnvironment(environment);
  QObject::connect(&process_, &QProcess::readyReadStandardError,
                   [this] { error_ += process_.readAllStandardError(); });
  QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                   [this] { output_ += process_.readAllStandardOutput(); });
  process_.start(program, arguments);
  process_.waitForStarted(10000);
}

AppProcess::~AppProcess() {
  if (!running()) return;
  process_.kill();
  process_.waitForFinished(5000);
}

// The check on the id matters: kill with 0 would signal the caller's own process group.
bool AppProcess::signal(int number) const {
  return pid() > 0 && ::kill(static_cast<pid_t>(pid()), number) == 0;
}

// False also means that the process was killed, so it is not left running after its budget.
bool AppProcess::waitForExit(std::chrono::milliseconds budget) {
  if (runUntil([this] { return !running(); }, budget)) return true;
  process_.kill();
  process_.waitForFinished(5000);
  return false;
}

// Takes in what is still buffered before answering. The bytes are decoded as a whole on each call,
// so a character split between two reads comes out intact.
QString AppProcess::standardError() {
  error_ += process_.readAllStandardError();
  return QString::fromLocal8Bit(error_);
}

QString AppProcess::standardOutput() {
  output_ += process_.readAllStandardOutput();
  return QString::fromLocal8Bit(output_);
}

// Returns the first marker in list order, not the earliest in the text. Matching is by case:
// "Segmentation fault" gives "Segmentation", while "segmentation" alone gives nothing.
std::optional<QString> runtimeComplaint(const QString& standardError) {
  static const char* const kMarkers[] = {"corrupted",
                                         "double free",
                                         "free(): ",
                                         "malloc(): ",
                                         "pure virtual",
                                         "terminate called",
                                         "Segmentation",
                                         "AddressSanitizer",
                                         "LeakSanitizer",
                                         "runtime error:",
                                         "stack smashing",
                                         "use-after-free",
                                         "QObject: shared QObject was deleted"};
  for (const char* marker : kMarkers) {
    if (standardError.contains(QLatin1String(marker))) return QString::fromLatin1(marker);
  }
  return std::nullopt;
}

// A timeout and a crash both give -1. The output is filled in either case, with all of standard
// output before standard error rather than in the order written.
int runToEnd(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment, std::chrono::milliseconds budget,
             QString* output) {
  AppProcess process(program, arguments, environment);
  const bool ended = process.waitForExit(budget);
  if (output != nullptr) *output = process.standardOutput() + process.standardError();
  if (!ended || !process.exitedNormally()) return -1;
  return process.exitCode();
}

// Gives the third to fifth columns of the first row whose second column is the id: a row of a, id,
// x, y, z yields x, y, z. An unreadable file or an unknown id yields an empty list.
QStringList catalogueTexts(const QString& sourceDir, const QString& id) {
  QFile file(QDir(sourceDir).filePath(QStringLiteral("client/l10n/messages.tsv")));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    const QStringList fields = line.split(QLatin1Char('\t'));
    // The size is tested first, which also passes over the empty piece after a final newline.
    if (fields.size() >= 5 && fields[1] == id) return {fields[2], fields[3], fields[4]};
  }
  return {};
}

}  // namespace nuvrel::quit
