#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Tests run with a real QApplication so that timers, queued calls and widgets behave as in
// the product; the offscreen platform keeps them headless. The corpora and source paths are
// defaults that the caller's environment may override.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("NUVREL_TESTDATA", NUVREL_DEFAULT_TESTDATA, 0);
  setenv("NUVREL_SOURCE_DIR", NUVREL_DEFAULT_SOURCE_DIR, 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
