#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <optional>

namespace nuvrel::host {

// One running copy per user and application id. A second launch finds the first on a local
// socket named after the application id in the user's private runtime folder, sends it the
// one word that asks for the window, and exits; its arguments are not forwarded. The first
// copy reopens its window for each request of a peer of the same user.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kReopenWord = "reopen\n";

  explicit SingleInstance(QString applicationId, QObject* parent = nullptr);
  ~SingleInstance() override;

  // The socket's path; none when the user has no private runtime folder.
  std::optional<QString> socketPath() const;

  // True when a running copy took the request (the caller then exits). Waits at most a
  // second; nothing listening, a stale socket file or no runtime folder give false.
  bool signalRunningInstance() const;

  // Starts answering later launches; a stale socket file left by a crash is replaced. False
  // when there is no runtime folder or the socket cannot be made.
  bool listen();

 Q_SIGNALS:
  void reopenRequested();

 private:
  void accept();

  QString applicationId_;
  QLocalServer server_;
};

}  // namespace nuvrel::host
