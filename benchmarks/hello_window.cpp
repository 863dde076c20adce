// The reference window of the performance harness: the smallest Qt Widgets program with one
// label in a 720x600 window, the size of the main window.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.setCentralWidget(new QLabel(QStringLiteral("Hello, world")));
  window.resize(720, 600);
  window.show();
  return QApplication::exec();
}
