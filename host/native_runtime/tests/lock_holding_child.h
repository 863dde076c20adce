#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QString>

namespace nuvrel::host::testing {

// A child process that holds an exclusive flock on a file until it is told to let go.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(const QString& path) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    const QByteArray encoded = QFile::encodeName(path);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      const int fd = ::open(encoded.constData(), O_RDONLY);
      const char state = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char state = 'n';
    EXPECT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'y');
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHoldingChild() {
    const char go = 'g';
    (void)!::write(release_, &go, 1);
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace nuvrel::host::testing
