// The i.MX recovery loader through the simulated SDP boot ROM on a UART: every loader block
// written at its address, then a jump to the start the image names (or the default start).
#include "app/UpdaterDisplayInterface.h"
#include "link/aError.h"
#include "store/BirdFile.h"
#include "tests/bootrom/UartSdpRom.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScratchDir.h"
#include "updater/RecoveryImxInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> load_with(const std::string& json, const std::vector<std::string>& faults,
                                   aErr& result, unsigned baud = 115200,
                                   RecordingDisplay* shown = nullptr) {
  ScratchDir dir;
  std::ofstream(dir.path() + "/desc.json") << json;
  const std::string bird = dir.path() + "/loader.bird";
  const std::string command = "/usr/bin/python3 " SOURCE_DIR "/peers/bird_writer.py " + bird +
                              " --json " + dir.path() + "/desc.json";
  EXPECT_EQ(std::system(command.c_str()), 0);
  UartSdpRom rom(faults);
  EXPECT_FALSE(rom.port.empty());
  BirdFile file(bird.c_str());
  RecordingDisplay own;
  RecordingDisplay& display = shown ? *shown : own;
  result = _transfer_recovery_loader(display, file, rom.port, baud);
  return rom.finish();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const char* const kBlocks = "{\"type\": 0, \"address\": 536870912, \"image_hex\": \"0011223344\"},"
                            " {\"type\": 0, \"address\": 536875008, \"image_hex\": \"a1b2c3\"}";

// Through the ROM paced at either line rate.
TEST(ImxRecoveryLoader, BlocksWrittenThenStartedWhereTheImageSays) {
  for (unsigned baud : {9600u, 115200u}) {
    SCOPED_TRACE(baud);
    aErr result = 1;
    const auto lines = load_with(std::string("{\"blocks\": [") + kBlocks +
                                     ", {\"type\": 5, \"address\": 536871168}]}",
                                 {}, result, baud);
    EXPECT_EQ(result, aErrNone);
    EXPECT_TRUE(has(lines, "load 20000000 0011223344"));
    EXPECT_TRUE(has(lines, "load 20001000 a1b2c3"));
    EXPECT_TRUE(has(lines, "jump 20000100"));
  }
}

// A chip that cannot run the loader stops the recovery at once, and the user reads why.
TEST(ImxRecoveryLoader, SecuredChipAndRefusedJumpAreShown) {
  const struct {
    const char* fault;
    aErr result;
    const char* shown;
  } rows[] = {
      {"--secured", aErrPermission, "cannot run the recovery loader: the chip is secured"},
      {"--refuse-jump", aErrConnection, "did not start the recovery loader: the boot ROM refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    aErr result = aErrNone;
    RecordingDisplay display;
    const auto lines = load_with(std::string("{\"blocks\": [") + kBlocks + "]}", {row.fault},
                                 result, 115200, &display);
    EXPECT_EQ(result, row.result);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_NE(display.errors[0].find(row.shown), std::string::npos) << display.errors[0];
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("jump", 0) == 0; }));
  }
}

TEST(ImxRecoveryLoader, DefaultStartAndRefusedBlock) {
  aErr result = 1;
  auto lines = load_with(std::string("{\"blocks\": [") + kBlocks + "]}", {}, result);
  EXPECT_EQ(result, aErrNone);
  EXPECT_TRUE(has(lines, "jump 20000400"));
  // A block the ROM does not accept stops the load: nothing later is written or started.
  lines = load_with(std::string("{\"blocks\": [") + kBlocks + "]}", {"--no-complete"}, result);
  EXPECT_EQ(result, aErrConnection);
  EXPECT_FALSE(has(lines, "load 20001000 a1b2c3"));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("jump", 0) == 0; }));
  // No terminal at all: the transport is not ready.
  RecordingDisplay display;
  BirdFile empty;
  EXPECT_EQ(_transfer_recovery_loader(display, empty, "/nonexistent/tty", 115200), aErrNotReady);
}

} // namespace
