// Build retrieval called in-process, for what the command line cannot reach: build texts the
// option parser would have rewritten, the spinner, and loading a build for recovery.

#include "updater/StopToken.h"
#include "updater/Updater.h"

#include "tests/app/RecordingDisplay.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/TestBird.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>

namespace fs = std::filesystem;

namespace {

class UpdaterRetrieval : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("UPDATER_HTTP_TIMEOUT", "20", 1);
    server_.set_config(R"({"devices": {"40F5849A": {
      "builds": {"12": "1.0.0", "7": "0.7.0", "99528558": "2.10.5"},
      "current": "99528558", "firmware": "2.10.5"}}})");
    server_.add_build("40F5849A", "12", make_bird(12, "1.0.0"));
    server_.add_build("40F5849A", "99528558", make_bird(99528558, "2.10.5"));
    store_ = fs::path(server_.dir()) / "client";
    url_ = server_.url();
  }
  void TearDown() override { unsetenv("UPDATER_HTTP_TIMEOUT"); }

  LocalUpdateServer server_;
  fs::path store_;
  std::string url_;
  RecordingDisplay display_;
};

} // namespace

TEST_F(UpdaterRetrieval, BuildTextIsReadFromItsStart) {
  Updater updater(url_.c_str(), store_.c_str(), display_);
  EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "x12", false, false), 0u);
  EXPECT_EQ(display_.errors, std::vector<std::string>{"Build number 'x12' must be an number"});
  EXPECT_TRUE(server_.requests().empty());

  EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "99999999999", false, false), 0u);
  EXPECT_TRUE(server_.requests().empty());

  EXPECT_EQ(updater.Download_Firmware(0x40F5849A, " 12x", false, false), 12u);
  EXPECT_EQ(server_.queries().back(), "bld=12&fw=2.10.5&no_cal=false&op=bird&sn=40F5849A&");
  std::ifstream in(store_ / "40F5849A" / "12.bird");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, make_bird(12, "1.0.0"));
}

// A download tells its operation and ends with its result: the build fetched, or why none
// was, in the stage where it stopped.
TEST_F(UpdaterRetrieval, ADownloadEndsWithItsResult) {
  const struct {
    const char* build;
    UpdaterResultCode code;
    UpdaterStage stage;
    uint32_t build_after;
    const char* detail;
  } cases[] = {
      {"", UpdaterResultCode::Ok, UpdaterStage::Done, 99528558, ""},
      {"123", UpdaterResultCode::Failed, UpdaterStage::Retrieving, 0, "No valid build 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    RecordingDisplay display;
    Updater updater(url_.c_str(), store_.c_str(), display);
    updater.Download_Firmware(0x40F5849A, c.build, false, false);
    ASSERT_GE(display.events.size(), 3u);
    EXPECT_EQ(display.events[0].progress.stage, UpdaterStage::Starting);
    EXPECT_EQ(display.events[1].progress.stage, UpdaterStage::Retrieving);
    const UpdaterEvent& last = display.events.back();
    ASSERT_EQ(last.kind, UpdaterEvent::Kind::Result);
    EXPECT_EQ(last.result.operation, UpdaterOperation::Download);
    EXPECT_EQ(last.result.code, c.code);
    EXPECT_EQ(last.result.stage, c.stage);
    EXPECT_EQ(last.result.serial, 0x40F5849Au);
    EXPECT_EQ(last.result.build_after, c.build_after);
    EXPECT_EQ(last.result.detail, c.detail);
  }
}

// The number of threads of this process.
size_t thread_count() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A display that notes, at every turn of the spinner, whether the server has received the
// build request while this process has more threads than before the download: a turn at that moment
// shows that the download runs on a worker while the calling thread turns the spinner.
class WatchingDisplay : public RecordingDisplay {
public:
  explicit WatchingDisplay(const LocalUpdateServer& server) : server_(server) {}
  void update_spinner(bool active, const char* label) override {
    RecordingDisplay::update_spinner(active, label);
    if (std::this_thread::get_id() != caller_) ++foreign_calls;
    if (!active) {
      ++removals;
      return;
    }
    if (thread_count() <= threads_before_) return;
    for (const std::string& query : server_.queries())
      if (query.find("op=bird") != std::string::npos) {
        ++turns_during_request;
        break;
      }
  }
  int turns_during_request = 0;
  int removals = 0;
  int foreign_calls = 0;

private:
  const LocalUpdateServer& server_;
  const std::thread::id caller_ = std::this_thread::get_id();
  const size_t threads_before_ = thread_count();
};

TEST_F(UpdaterRetrieval, SpinnerTurnsWhileTheWorkerDownloads) {
  // The server holds the build answer back, so the request is under way for a while.
  server_.set_config(R"({"devices": {"40F5849A": {
      "builds": {"12": "1.0.0", "7": "0.7.0", "99528558": "2.10.5"},
      "current": "99528558", "firmware": "2.10.5"}},
      "fault": {"kind": "slow", "seconds": 1.5, "ops": ["bird"]}})");
  WatchingDisplay display(server_);
  Updater updater(url_.c_str(), store_.c_str(), display);
  EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, true), 99528558u);
  EXPECT_GE(display.turns_during_request, 1);
  EXPECT_EQ(display.removals, 1);
  EXPECT_EQ(display.foreign_calls, 0);
  EXPECT_EQ(display.infos, (std::vector<std::string>{"Retrieving build 99528558",
                                                     "Validating build 99528558 with server",
                                                     "Build 99528558 is valid"}));
  EXPECT_EQ(server_.queries().back(), "bld=99528558&fw=2.10.5&no_cal=true&op=bird&sn=40F5849A&");

  EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(display.errors.back(), "Serial Number must be non-zero");
}

// Each download gives its own result: a stopped one says so, and the next one on the same
// updater starts clean and names the build it stored.
TEST_F(UpdaterRetrieval, EachDownloadGivesItsOwnResult) {
  Updater updater(url_.c_str(), store_.c_str(), display_);
  StopToken stop;
  stop.Request(0);
  updater.stop = &stop;
  UpdateRequest request;
  request.serial = 0x40F5849A;
  request.build = 12;
  UpdateResult stopped = updater.Download(request);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.build, 0u);
  EXPECT_TRUE(stopped.interruption.interrupted);
  EXPECT_FALSE(fs::exists(store_ / "40F5849A" / "12.bird"));

  updater.stop = nullptr;
  UpdateResult stored = updater.Download(request);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.build, 12u);
  EXPECT_FALSE(stored.interruption.interrupted);
  EXPECT_FALSE(stored.history_missing);
  EXPECT_TRUE(fs::exists(store_ / "40F5849A" / "12.bird"));
}

TEST_F(UpdaterRetrieval, LoadBirdDownloadsAMissingBuildOnlyForRecovery) {
  Updater updater(url_.c_str(), store_.c_str(), display_);
  EXPECT_THROW(updater.load_bird("Updating", "", 0x40F5849A, 7, false), std::runtime_error);
  EXPECT_TRUE(server_.requests().empty());

  // The server's build 7 is not a BIRD file: the download refuses it, so reading fails.
  server_.add_build("40F5849A", "7", "not a bird");
  EXPECT_THROW(updater.load_bird("Recovering", "", 0x40F5849A, 7, true), std::runtime_error);
  EXPECT_EQ(server_.queries().back(), "bld=7&fw=2.10.5&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_FALSE(fs::exists(store_ / "40F5849A" / "7.bird"));
  EXPECT_EQ(display_.errors.back(), "Downloaded build 7 is not a valid BIRD file");
  EXPECT_EQ(display_.infos.front(), "Updating firmware with build: 7");

  server_.add_build("40F5849A", "7", make_bird(7, "0.7.0"));
  BirdFile bird = updater.load_bird("Recovering", "", 0x40F5849A, 7, true);
  EXPECT_EQ(bird.GetBuild(), 7u);
  EXPECT_EQ(bird.GetVersion(), "0.7.0");
}
