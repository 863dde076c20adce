#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvrel::quit {

// Runs the event loop until `done` holds or `budget` passes; true when it held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds budget);

// The desktop's status-notifier watcher on the session bus, as a panel runs it: the
// application's tray item registers here, so its menu can be read and clicked over the bus
// as a panel does. Main thread.
class StatusNotifierWatcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

 public:
  // False when there is no session bus or the watcher's name is taken.
  bool registerOnSessionBus();

  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList registeredItems() const { return items_; }
  // The bus name of the item that the process `pid` registered, if any.
  std::optional<QString> itemOf(qint64 pid) const;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
  void RegisterStatusNotifierHost(const QString& service);

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

// One entry of the tray item's menu, as the panel reads it.
struct TrayMenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
  bool separator = false;
};

// The tray item of one process over the bus: its menu (opened and read as a panel does) and
// the clicks on its entries.
class TrayItem {
 public:
  explicit TrayItem(QString service) : service_(std::move(service)) {}

  // The top-level entries, or none when the item does not answer.
  std::vector<TrayMenuEntry> entries() const;
  bool click(int id) const;

 private:
  QString menuPath() const;
  QString service_;
};

// The one menu of the host's tray item: open, the primary action, a separator, quit.
struct HostTrayMenu {
  static constexpr std::size_t kPrimary = 1;
  static constexpr std::size_t kQuit = 3;
  static std::optional<TrayMenuEntry> entry(const TrayItem& item, std::size_t index);
};

// The private folders of one run of `nuvrel`: home, the XDG folders and the file vault,
// laid out as the end-to-end harness lays them out, so that its roles can prepare state here.
class QuitFolders {
 public:
  QuitFolders();
  const QString& root() const { return root_; }
  bool valid() const { return dir_.isValid(); }
  // HOME, XDG_*, the vault keychain and the control plane's origin over `base`.
  QProcessEnvironment environment(const QString& origin, QProcessEnvironment base) const;

 private:
  QTemporaryDir dir_;
  QString root_;
};

// One process of `nuvrel` (or another program) with its standard error kept apart.
class AppProcess {
 public:
  AppProcess(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  bool signal(int number) const;
  // Waits for the end; false when it did not end within the budget (it is then killed).
  bool waitForExit(std::chrono::milliseconds budget);
  bool exitedNormally() const { return process_.exitStatus() == QProcess::NormalExit; }
  int exitCode() const { return process_.exitCode(); }
  QString standardError();
  QString standardOutput();

 private:
  QProcess process_;
  QByteArray error_;
  QByteArray output_;
};

// What the allocator, the C++ runtime or a sanitizer writes when the process went wrong.
std::optional<QString> runtimeComplaint(const QString& standardError);

// Runs `program` with `arguments` to its end while the loop keeps serving; the exit code, or
// -1 when it crashed or overran the budget. The output goes to `output` when given.
int runToEnd(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment, std::chrono::milliseconds budget,
             QString* output = nullptr);

// The labels of one message in the three languages of the catalogue.
QStringList catalogueTexts(const QString& sourceDir, const QString& id);

}  // namespace nuvrel::quit
