// Changes of one device's settings by several processes: each keeps what the others saved,
// and they take turns on the device's settings lock.
#include "store/SettingsLock.h"
#include "store/UpdaterStore.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using storetest::ScratchDir;

namespace {

constexpr unsigned kSerial = 0x2181F0EE;

// Runs `action` in a child process; its exit status (0 when it returned true).
int InChild(const std::function<bool()>& action) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(action() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run loads the device's settings at its start and saves its own keys at its end; another
// process saves its keys in between. Both survive.
TEST(SettingsRace, KeysAnotherProcessSavedSurviveTheFirstsSave) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem first = store.AddDevice(kSerial);
  ASSERT_TRUE(first.ChangeSettings({{"LATEST_TRANSFER", "1111.bird"}}));

  ASSERT_EQ(InChild([&] {
              UpdaterStore other(dir.path().c_str());
              return other.AddDevice(kSerial).ChangeSettings(
                  {{"LATEST_DOWNLOAD", "2222.bird"}, {"LAST_DOWNLOAD_DATE", "Sun Dec 13 07:00"}});
            }),
            0);

  ASSERT_TRUE(first.ChangeSettings({{"LATEST_TRANSFER", "3333.bird"}}));
  KeyValueStore saved(
      (dir.path() + "/" + UpdaterStore::SerialText(kSerial) + "/.settings").c_str());
  EXPECT_EQ(saved.GetString("LATEST_DOWNLOAD", ""), "2222.bird");
  EXPECT_EQ(saved.GetString("LAST_DOWNLOAD_DATE", ""), "Sun Dec 13 07:00");
  EXPECT_EQ(saved.GetString("LATEST_TRANSFER", ""), "3333.bird");
  EXPECT_FALSE(saved.GetString(KeyValueStore::CREATED_TIME, "").empty());
  // The item sees what it saved, the other process's keys included.
  EXPECT_EQ(first.settings.GetString("LATEST_DOWNLOAD", ""), "2222.bird");
}

// While another process holds the lock a change waits for it, and gives up, saying why, when
// it is held past the wait.
TEST(SettingsRace, ChangesTakeTurnsOnTheDevicesLock) {
  ScratchDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SettingsLock lock(item.Path());
    char byte = lock.Held() ? 'y' : 'n';
    if (write(held[1], &byte, 1) != 1) _exit(2);
    if (read(release[0], &byte, 1) != 1) _exit(3); // holds until told
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  SettingsLock busy(item.Path(), 100);
  EXPECT_FALSE(busy.Held());
  EXPECT_NE(busy.Error().find(".settings.lock: held by another process"), std::string::npos)
      << busy.Error();

  byte = 'x';
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  // The change waits for the holder to end, then goes through.
  EXPECT_TRUE(item.ChangeSettings({{"LATEST_TRANSFER", "4444.bird"}}));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], release[0], release[1]})
    close(fd);
  EXPECT_EQ(item.settings.GetString("LATEST_TRANSFER", ""), "4444.bird");
}

} // namespace
