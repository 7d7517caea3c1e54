// The fingerprint command through the binary against the simulated LPC boot ROM.
#include "LpcRom.h"
#include "tests/support/RunTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
  // The chip's UART keeps the rate it synchronised at: at another, neither side understands
  // the other, and the run says where it stopped.
  const ToolResult r = run({"-N", "-s", rom.port, "-o", "9600"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("synchronising with the LPC boot ROM gave up"), std::string::npos) << r.err;
  rom.finish();
  EXPECT_EQ(std::count(rom.commands.begin(), rom.commands.end(), "N"), 2);
}

// Reads the --json document with Python's json module and prints the four words as the text
// display shows them between its brackets.
const char* kWords = R"(
import json, sys
with open(sys.argv[1], "rb") as f:
    d = json.loads(f.read().decode("utf-8"))
assert set(d) == {"fingerprint"}, d
words = d["fingerprint"]
assert len(words) == 4 and all(isinstance(w, str) for w in words), words
print("[ " + " ".join(words) + " ]")
)";

TEST_F(FingerprintCommand, JsonDocumentHoldsTheWordsTheTextShows) {
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  const ToolResult text = run({"-N", "-s", rom.port});
  ASSERT_EQ(text.status, 0) << text.err;
  const size_t open = text.out.find("[ ");
  ASSERT_NE(open, std::string::npos) << text.out;
  const std::string shown = text.out.substr(open, text.out.find(" ]", open) + 2 - open);

  const ToolResult r = run({"-N", "-s", rom.port, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line, the document alone: the version line went to standard error.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_NE(r.err.find("Updater (Version: "), std::string::npos) << r.err;
  const std::string path = scratch.path() + "/fingerprint.json";
  std::ofstream(path, std::ios::binary) << r.out;
  const ToolResult python = RunTool({"/usr/bin/python3", "-c", kWords, path});
  EXPECT_EQ(python.status, 0) << python.err << "\n" << r.out;
  EXPECT_EQ(python.out, shown + "\n");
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
  {
    SCOPED_TRACE("--json");
    LpcRom rom({"--fail", "N=10"});
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-N", "-s", rom.port, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("{\"command\":\"fingerprint\",\"error\":{\"status\":1,", 0), 0u)
        << "one document with the error: " << r.out;
  }
  const ToolResult r = run({"-N", "-s", "/nonexistent/tty"});
  EXPECT_EQ(r.status, 1);
}

// A serial line the user may not open: the run says so, naming the groups and the udev rule
// that give access, before the command's own failure. Run as the unprivileged user 65534,
// since root opens any node.
TEST_F(FingerprintCommand, APortTheUserMayNotOpenIsNamedWithTheWayToAccess) {
  const char* setpriv = "/usr/bin/setpriv";
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to become an unprivileged user";
    as_user = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = as_user;
    probe.push_back("/bin/true");
    if (RunTool(probe).status != 0) GTEST_SKIP() << "setpriv cannot become the user 65534 here";
  }
  const int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  const std::string port = ptsname(pty);
  ASSERT_EQ(chmod(port.c_str(), 0), 0);
  // A store the unprivileged user may write; no update server listens on port 1.
  const std::string store = scratch.path() + "/store";
  ASSERT_EQ(mkdir(store.c_str(), 0777), 0);
  ASSERT_EQ(chmod(store.c_str(), 0777), 0);
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);

  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {UPDATER_EXE, "-i", store, "-u", "127.0.0.1:1", "-N", "-s", port});
  const ToolResult r = RunTool(argv, {{"UPDATER_HTTP_TIMEOUT", "5"}});
  close(pty);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string why = "No permission to open " + port +
                          ": add the user to the group that owns it (dialout for serial lines, "
                          "plugdev for the devices of the udev rule 60-tessarine.rules) and log "
                          "in again\n";
  EXPECT_EQ(r.err.find(why), 0u) << r.err;
  EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
}

} // namespace

namespace {

// A line that never stops talking (a device streaming one character over and over at the
// line's rate): the fingerprint command ends all the same, with bounded output even when
// every trace is logged, and says which step gave up.
TEST_F(FingerprintCommand, ALineThatNeverStopsTalkingEndsTheRun) {
  const char* const streams[] = {"\\n", "\\0", "\\r\\n", "x"};
  for (const char* stream : streams) {
    SCOPED_TRACE(stream);
    LpcRom rom({"--chatter", stream});
    ASSERT_TRUE(rom.started());
    std::vector<std::string> argv = {UPDATER_EXE, "-i", scratch.path(), "-N", "-s",
                                     rom.port,    "-o", "115200",       "-X", "0x7000"};
    const ToolResult r = RunTool(argv, {}, 30);
    EXPECT_EQ(r.status, 1) << "ended by itself with failure (-1: killed after 30 s)";
    EXPECT_LT(r.err.size(), 256u * 1024) << "the traces of the waits are bounded";
    EXPECT_NE(r.err.find("synchronising with the LPC boot ROM gave up"), std::string::npos)
        << r.err.substr(0, 4096);
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos);
  }
}

} // namespace
