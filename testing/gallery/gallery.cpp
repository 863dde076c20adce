/*
 * Reads the command line, then runs a caller's render function over the wanted scenes in each
 * language and keeps count of failures. The output folder and scene filter are fixed when the
 * gallery is created. A picture that fails is reported and skipped, so the run continues and the
 * failure surfaces later in the exit code.
 */
#include "testing/gallery/gallery.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <cstdio>

namespace nuvrel::gallery {

void settle(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    // Deferred deletions are sent explicitly, since processEvents alone does not deliver them when
    // no event loop is running.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

std::optional<Gallery> Gallery::fromArguments(int argc, char** argv, bool takesScenes) {
  if (argc < 2 || (!takesScenes && argc != 2)) {
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    std::fprintf(stderr, "usage: %s <output-dir>%s\n", qPrintable(program),
                 takesScenes ? " [scene ...]" : "");
    return std::nullopt;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QStringList wanted;
  for (int i = 2; i < argc; ++i) wanted << QString::fromLocal8Bit(argv[i]);
  return Gallery(out, wanted);
}

QString Gallery::path(const QString& fileName) const {
  return QStringLiteral("%1/%2").arg(outputDir_, fileName);
}

bool Gallery::wants(const QString& scene) const {
  return wanted_.isEmpty() || wanted_.contains(scene);
}

bool Gallery::report(const QString& path, bool written) {
  if (!written) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    ++failures_;
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

void Gallery::renderScenes(const QStringList& scenes, const RenderScene& render,
                           SideBySide sideBySide) {
  for (const QString& scene : scenes) {
    if (!wants(scene)) continue;
    QList<QImage> shots;
    for (app::AppLocale locale : app::kAppLocales) {
      const QString file = path(QStringLiteral("%1-%2.png").arg(scene, app::tag(locale)));
      if (report(file, render(scene, locale, file))) shots << QImage(file);
    }
    // The three languages side by side, for a review at a glance.
    if (sideBySide == SideBySide::yes && shots.size() == 3) {
      const QSize cell = shots.front().size();
      // Two gaps of 8 make the 16: cells 960 pixels wide give a sheet of 2896, saved at half size
      // as 1448. A scene with a failed language has fewer than three shots and gets no sheet.
      QImage sheet(cell.width() * 3 + 16, cell.height(), QImage::Format_RGB32);
      sheet.fill(Qt::white);
      QPainter painter(&sheet);
      for (int i = 0; i < 3; ++i) painter.drawImage(i * (cell.width() + 8), 0, shots[i]);
      painter.end();
      sheet.scaledToWidth(sheet.width() / 2, Qt::SmoothTransformation)
          .save(path(QStringLiteral("%1-all.png").arg(scene)));
    }
  }
}

}  // namespace nuvrel::gallery
