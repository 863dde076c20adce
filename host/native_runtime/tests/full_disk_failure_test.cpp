/*
 * Runs writeUsingReserve with writers that throw chosen errno values, then reads the try count and
 * isHeld to tell whether the reserve was given up for a second try. Both tests register a folder
 * with keep and then call ensureAll, so that a reserve is held before the write starts.
 */
#include "host/native_runtime/full_disk_failure.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <optional>

#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

using Folder = StorageReserves::Folder;

TEST(WriteUsingReserveTest, OnlyAFullDiskReleasesTheReserveAndTheWriteRunsOnceMore) {
  const struct {
    const char* name;
    std::optional<int> firstError;  // none: the first try succeeds
    bool kept;
    int tries;
    bool fails;
  } cases[] = {
      {"written", std::nullopt, true, 1, false},
      {"disk full", ENOSPC, false, 2, false},
      {"over quota", EDQUOT, false, 2, false},
      {"refused", EACCES, true, 1, true},
      {"broken", EIO, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir vault;
    const auto reserves = std::make_shared<StorageReserves>();
    reserves->keep(Folder::keychain, vault.path(), 64 * 1024);
    reserves->ensureAll();
    int tries = 0;
    const auto write = [&] {
      // Only the first try throws, so a retried write succeeds and returns 2, while an untroubled
      // one returns 1.
      if (++tries == 1 && c.firstError) throw FileSystemError(QStringLiteral("x"), *c.firstError);
      return tries;
    };
    std::optional<int> answered;
    try {
      answered = writeUsingReserve(reserves, Folder::keychain, write);
    } catch (const FileSystemError& error) {
      // The writer throws only when firstError is set, so the dereference is valid here.
      EXPECT_EQ(error.errorNumber(), *c.firstError);
    }
    // answered stays empty when the error leaves writeUsingReserve, as for EACCES and EIO.
    EXPECT_EQ(answered.has_value(), !c.fails);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(reserves->reserve(Folder::keychain)->isHeld(), c.kept);
    EXPECT_TRUE(reserves->reserve(Folder::keychain)->ensure()) << "the next start makes it again";
  }
}

TEST(WriteUsingReserveTest, WithoutAReserveToReleaseTheFullDiskIsReported) {
  QTemporaryDir data;
  const auto reserves = std::make_shared<StorageReserves>();
  reserves->keep(Folder::data, data.path(), 64 * 1024);
  reserves->ensureAll();
  int tries = 0;
  const auto full = [&]() -> bool {
    ++tries;
    throw FileSystemError(QStringLiteral("x"), ENOSPC);
  };
  // The keychain keeps none, and no reserves at all are kept either.
  EXPECT_THROW(writeUsingReserve(reserves, Folder::keychain, full), FileSystemError);
  EXPECT_THROW(writeUsingReserve(nullptr, Folder::data, full), FileSystemError);
  // One try for each of the two calls: with nothing to release there is no retry.
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(reserves->reserve(Folder::data)->isHeld()) << "another folder's room is not taken";
  // Released once, the reserve cannot be released again: the second full disk is reported.
  EXPECT_THROW(writeUsingReserve(reserves, Folder::data, full), FileSystemError);
  // Two more tries: the first hits ENOSPC and gives up the reserve, the second hits it again and
  // its error reaches the caller.
  EXPECT_EQ(tries, 4);
  EXPECT_FALSE(reserves->reserve(Folder::data)->isHeld());
}

}  // namespace
}  // namespace nuvrel::host
