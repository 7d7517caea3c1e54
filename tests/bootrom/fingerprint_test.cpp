// The fingerprint command through the binary against the simulated LPC boot ROM.
#include "LpcRom.h"
#include "tests/support/RunTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class FingerprintCommand : public ::testing::Test {
protected:
  ToolResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDATER_EXE, "-i", scratch.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult result = RunTool(argv);
    EXPECT_NE(result.status, -1) << "updater was killed or did not end";
    return result;
  }
  ScratchDir scratch;
};

TEST_F(FingerprintCommand, ReadsTheIdentifierAndAgainFromASynchronisedRom) {
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  const std::string shown = "[ 12345678 9ABCDEF0 01234567 FEDCBA98 ]";
  for (int run_ = 0; run_ < 2; ++run_) { // the second run finds the ROM synchronised
    SCOPED_TRACE(run_);
    const ToolResult r = run({"-N", "-s", rom.port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  }
  rom.finish();
  EXPECT_EQ(std::count(rom.commands.begin(), rom.commands.end(), "N"), 2);
}

TEST_F(FingerprintCommand, FailuresEndWithExitStatus1) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
  } rows[] = {
      {"no chip", {"--silent"}},
      {"three words", {"--id-lines", "1,2,3"}},
      {"not a number", {"--id-lines", "1,2,x,4"}},
      {"error code", {"--fail", "N=10"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LpcRom rom(row.faults);
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-N", "-s", rom.port});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[ "), std::string::npos) << "no identifier shown: " << r.out;
  }
  const ToolResult r = run({"-N", "-s", "/nonexistent/tty"});
  EXPECT_EQ(r.status, 1);
}

} // namespace
