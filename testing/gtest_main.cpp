#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Tests run with a real QApplication so that timers, queued calls and widgets behave as in
// the product; the offscreen platform keeps them headless.
int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
