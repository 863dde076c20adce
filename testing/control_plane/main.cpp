// nuvrel-fake-control-plane [--port N] [--run-dir DIR]: the fake control plane of the
// development run, on loopback only. Its first line on standard output is its origin.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>
#include <cstdio>

#include "base/failure.h"
#include "testing/control_plane/control_plane_server.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/fake_control_plane.h"

using nuvrel::fake::ControlPlaneServer;
using nuvrel::fake::FakeControlPlane;

namespace {

// The latest code per address, rewritten whole so that a reader never sees half a line.
void writeCodesFile(const QString& path, const QString& email, const QString& code) {
  QStringList lines;
  QFile existing(path);
  if (existing.open(QIODevice::ReadOnly | QIODevice::Text)) {
    for (const QString& line : QString::fromUtf8(existing.readAll()).split(QLatin1Char('\n'))) {
      if (!line.isEmpty() && !line.startsWith(email + QLatin1Char(' '))) lines.push_back(line);
    }
  }
  lines.push_back(email + QLatin1Char(' ') + code);
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
  // before that leaves the previous codes in place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
  // Restricted to the owner before any code is written.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
  file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("nuvrel-fake-control-plane"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("The fake Nuvrel control plane, on 127.0.0.1 only."));
  parser.addHelpOption();
  const QCommandLineOption portOption(
      QStringLiteral("port"), QStringLiteral("Port to listen on (0 lets the system choose)."),
      QStringLiteral("N"), QStringLiteral("8443"));
  const QCommandLineOption runDirOption(
      QStringLiteral("run-dir"),
      QStringLiteral("Folder of the run; the one-time codes go to one-time-codes.txt there."),
      QStringLiteral("DIR"));
  parser.addOption(portOption);
  parser.addOption(runDirOption);
  // Handles --help and unknown options itself by ending the process, so the code below sees only
  // options declared above.
  parser.process(app);

  bool portValid = false;
  const uint port = parser.value(portOption).toUInt(&portValid);
  // toUInt() refuses "-1" and "abc" but accepts 70000, which the cast to quint16 below would wrap
  // to 4464; hence the explicit upper bound. Bad arguments exit with 2, a failure to listen with
  // 1.
  if (!portValid || port > 65535) {
    std::fprintf(stderr, "nuvrel-fake-control-plane: --port takes 0 to 65535\n");
    return 2;
  }
  // Stays empty without --run-dir, and the codes then go to the terminal only.
  QString codesPath;
  if (parser.isSet(runDirOption)) {
    QDir dir(parser.value(runDirOption));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
      std::fprintf(stderr, "nuvrel-fake-control-plane: cannot create the run folder\n");
      return 2;
    }
    codesPath = dir.filePath(QStringLiteral("one-time-codes.txt"));
  }

  FakeControlPlane::Options options;
  // Set before the plane is built, because the constructor takes its options by value.
  options.onCodeIssued = [codesPath](const QString& email, const QString& code) {
    // The one line for the person at the terminal; the request log never holds the code.
    std::printf("one-time code for %s: %s\n", qPrintable(email), qPrintable(code));
    std::fflush(stdout);
    if (!codesPath.isEmpty()) writeCodesFile(codesPath, email, code);
  };
  FakeControlPlane plane(options);
  // Seeded before the server listens, so the first request already finds the demo accounts.
  nuvrel::fake::seedDemoState(plane);
  ControlPlaneServer server(plane);
  // Requests are traced on standard error, which leaves standard output to the origin, the
  // accounts and the codes.
  server.setObserver([](const nuvrel::fake::HttpRequest& request, int status) {
    std::fprintf(stderr, "%s %s -> %d\n", request.method.constData(), qPrintable(request.path),
                 status);
  });
  try {
    server.listenOnLoopback(static_cast<quint16>(port));
  } catch (const nuvrel::Failure& failure) {
    std::fprintf(stderr, "nuvrel-fake-control-plane: %s\n", qPrintable(failure.message()));
    return 1;
  }
  // Printed only after listening succeeded, and taken from the server because with --port 0 the
  // real port is known only then.
  std::printf("%s\n", qPrintable(server.origin().toString()));
  std::printf("demo accounts: %s (subscribed), %s (no entitlement)\n",
              qPrintable(nuvrel::fake::kDemoEmail), qPrintable(nuvrel::fake::kBlockedEmail));
  // Standard output is usually block-buffered when piped, so without the flush a script waiting
  // for the origin could wait indefinitely.
  std::fflush(stdout);
  return app.exec();
}
