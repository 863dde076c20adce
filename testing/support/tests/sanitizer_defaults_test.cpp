#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

namespace nuvrel::test {
namespace {

constexpr std::size_t kDroppedSize = 4111;

__attribute__((noinline)) void dropAnAllocation() {
  void* volatile dropped = std::malloc(kDroppedSize);
  (void)dropped;
}

// The relaunched part: a thread whose block of a loaded library's TLS starts 16 bytes into a
// page is alive at exit, and one allocation is lost. The leak check at exit must get past the
// block and report the loss.
TEST(SanitizerDefaultsTest, DISABLED_ALeakBesideABlockOfDynamicTls) {
  void* library = ::dlopen(NUVREL_DYNAMIC_TLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Touch = void* (*)();
  const auto touch = reinterpret_cast<Touch>(::dlsym(library, "nuvrel_testing_touch_thread_block"));
  ASSERT_NE(touch, nullptr);
  bool held = false;
  for (int attempt = 0; attempt < 4096 && !held; ++attempt) {
    std::promise<bool> placed;
    std::future<bool> isAtPageOffset16 = placed.get_future();
    std::thread thread([touch, &placed] {
      const bool atOffset16 = (reinterpret_cast<std::uintptr_t>(touch()) & 0xfff) == 16;
      placed.set_value(atOffset16);
      // Kept until the process ends, so that the leak check meets its block.
      while (atOffset16) ::pause();
    });
    held = isAtPageOffset16.get();
    if (held) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  ASSERT_TRUE(held) << "no thread's block started 16 bytes into a page";
  dropAnAllocation();
}

TEST(SanitizerDefaultsTest, TheLeakCheckGetsPastABlockOfDynamicTlsAndReports) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a sanitizer build checks for leaks";
#endif
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
  environment.insert(QStringLiteral("ASAN_OPTIONS"),
                     (options.isEmpty() ? QString() : options + QLatin1Char(':')) +
                         QStringLiteral("detect_leaks=1"));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=SanitizerDefaultsTest.DISABLED_*"),
               QStringLiteral("--gtest_also_run_disabled_tests")});
  ASSERT_TRUE(child.waitForFinished(60000));
  const std::string output = child.readAll().toStdString();
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("Tracer caught signal"), std::string::npos) << output;
  EXPECT_NE(output.find("Direct leak of " + std::to_string(kDroppedSize) + " byte(s)"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace nuvrel::test
