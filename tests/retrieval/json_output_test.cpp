// --json through the updater binary against the local update server: standard output holds
// one document that Python's json module reads, with the same facts as the text output;
// everything else goes to standard error and the exit statuses stay as they are.

#include "tests/support/LocalUpdateServer.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestBird.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kDevices = R"({"devices": {"40F5849A": {
  "builds": {"99528558": "2.10.5", "99528000": "2.9.0", "99527000": "2.10.12", "5": "bad"},
  "current": "99528558", "firmware": "2.10.5", "token": "hdr.payload.sig"}}})";

const char* kVersionLine = "Updater (Version: 2.12.2 Mar 13 2026)\n";

// Reads `document` with Python's json module and prints it back as lines: the serial number,
// then "build version" per build or the token. Python's own failure text when it is not JSON.
const char* kFacts = R"(
import json, sys
with open(sys.argv[1], "rb") as f:
    d = json.loads(f.read().decode("utf-8"))
assert isinstance(d, dict), "not an object"
print(d["serial"])
if "builds" in d:
    for b in d["builds"]:
        assert set(b) == {"build", "version"}, b
        print(b["build"] + " " + b["version"])
if "token" in d:
    print(d["token"])
)";

class JsonOutput : public ::testing::Test {
protected:
  void SetUp() override {
    server_.set_config(kDevices);
    server_.add_build("40F5849A", "99528558", make_bird(99528558, "2.10.5"));
  }

  ToolResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {UPDATER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-i", scratch_.path(), "-u", server_.url()});
    return RunTool(argv, {{"UPDATER_HTTP_TIMEOUT", "20"}});
  }

  // What kFacts prints for `document`; fails the test when Python cannot read it.
  std::string facts(const std::string& document) {
    std::string path = scratch_ / "document.json";
    std::ofstream(path, std::ios::binary) << document;
    ToolResult python = RunTool({"/usr/bin/python3", "-c", kFacts, path});
    EXPECT_EQ(python.status, 0) << python.err << "\n" << document;
    return python.out;
  }

  // The same facts from the text build list: the lines after its header.
  static std::string text_facts(const std::string& out, const std::string& serial) {
    std::istringstream lines(out);
    std::string line, facts = serial + "\n";
    bool listing = false;
    while (std::getline(lines, line)) {
      if (line.rfind("Build          \t", 0) == 0) {
        listing = true;
        continue;
      }
      if (!listing) continue;
      std::istringstream words(line);
      std::string build, version;
      words >> build >> version;
      facts += build + " " + version + "\n";
    }
    return facts;
  }

  ScratchDir scratch_;
  LocalUpdateServer server_;
};

} // namespace

TEST_F(JsonOutput, BuildListsAndTokenCarryTheFactsOfTheTextOutput) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);

  for (const char* command : {"-B", "-L"}) {
    SCOPED_TRACE(command);
    ToolResult text = run({command, "-d", "40F5849A"});
    ToolResult json = run({command, "-d", "40F5849A", "--json"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(json.status, 0) << json.err;
    // One line on standard output; the version line went to standard error.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
    EXPECT_EQ(json.err, kVersionLine);
    EXPECT_EQ(facts(json.out), text_facts(text.out, "40F5849A"));
  }
  EXPECT_EQ(facts(run({"-B", "-d", "40F5849A", "--json"}).out),
            "40F5849A\n99527000 2.10.12\n99528558 2.10.5\n99528000 2.9.0\n5 bad\n");

  ToolResult token = run({"-J", "-d", "40F5849A", "--json"});
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(facts(token.out), "40F5849A\nhdr.payload.sig\n");

  // A device with no builds is an empty list, not an absent one.
  ToolResult none = run({"-L", "-d", "12345678", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\"serial\":\"12345678\",\"builds\":[]}\n");
}

// Whatever the server sends as a version becomes a JSON string that reads back as sent, with
// bytes that are not UTF-8 replaced.
TEST_F(JsonOutput, ServerTextIsEscaped) {
  server_.set_config(R"({"raw": {"builds": "ok\n1;a\"b\\c\u0001\u00ff\td\n"}})");
  ToolResult r = run({"-B", "-d", "40F5849A", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"serial\":\"40F5849A\",\"builds\":[{\"build\":\"1\",\"version\":"
                   "\"a\\\"b\\\\c\\u0001\xEF\xBF\xBD\\td\"}]}\n");
  EXPECT_EQ(facts(r.out), "40F5849A\n1 a\"b\\c\x01\xEF\xBF\xBD\td\n");
}

// Failures keep their exit status and messages; standard output carries one document with
// the error: the exit status and the first error line.
TEST_F(JsonOutput, FailuresPrintOneDocumentWithTheError) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string error; // a line of standard error
  } cases[] = {
      {{"-B", "--json"}, kDevices, "Error must supply a serial number for the List Builds command"},
      {{"-J", "-d", "12345678", "--json"}, kDevices, "Failed to retrieve jwt for 12345678"},
      {{"-B", "-d", "40F5849A", "--json"},
       R"({"fault": {"kind": "500", "ops": ["builds"]}})",
       "Failed to retrieve builds for 40F5849A"},
      {{"-B", "-d", "0", "--json"}, kDevices, "Invalid serial number obtained from argument [0]"},
  };
  for (const Case& c : cases) {
    server_.set_config(c.config);
    ToolResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.out.find(",\"error\":{\"status\":1,\"message\":\"" + c.error + "\"}}\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
  }

  // Commands without a document of their own print nothing on standard output either.
  server_.set_config(kDevices);
  ToolResult download = run({"-G", "-d", "40F5849A", "--json"});
  EXPECT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(download.out, "");
  EXPECT_NE(download.err.find("Build 99528558 is valid\n"), std::string::npos) << download.err;
}
