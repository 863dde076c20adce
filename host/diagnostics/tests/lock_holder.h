#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace nuvrel::host::test {

// Holds an exclusive lock on a file from a child process until the pipe is closed.
class LockHolder {
 public:
  explicit LockHolder(const QString& path) {
    // Only async-signal-safe calls after fork: the path is encoded before.
    const QByteArray encoded = QFile::encodeName(path);
    const char* raw = encoded.constData();
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      const int fd = ::open(raw, O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    releaseFd_ = release[1];
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
  }
  ~LockHolder() {
    ::close(releaseFd_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
};

}  // namespace nuvrel::host::test
