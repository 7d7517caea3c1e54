// The inventory (-D) through the updater binary against simulated modules, each in its own
// process: direct discovery over TCP/IP with modules before and after the firmware that has
// names, modules whose reads fail, a router with modules behind it, and nothing attached;
// the text list and the --json document.
//
// TCP/IP discovery sends multicast, so these tests run inside a private network namespace
// (tests/discovery/NetNamespace.h): the updater in the test's own namespace, the modules on
// the other end of a veth pair.
#include "tests/discovery/NetNamespace.h"
#include "tests/support/ModulePeer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Setup {
  uint32_t serial;
  uint8_t address;
  uint8_t model;
  const char* version;
  uint32_t build;
  const char* name;
  const char* fault = nullptr;          // --identity-fault
  std::vector<std::string> behind = {}; // --behind, which makes the module a router
};

// A simulated module in the module network, answering discovery and reading as `setup`.
class InventoryModule {
public:
  explicit InventoryModule(const Setup& setup) : setup_(setup) {
    char serial[16], address[8], model[8], build[16];
    std::snprintf(serial, sizeof serial, "%08X", setup.serial);
    std::snprintf(address, sizeof address, "%u", setup.address);
    std::snprintf(model, sizeof model, "%u", setup.model);
    std::snprintf(build, sizeof build, "%u", setup.build);
    std::vector<std::string> args = module_peer::tcpArgs(
        netns::kModuleAddress, address, serial, model,
        {"--identity", "--version", setup.version, "--build", build, "--name", setup.name});
    if (setup.fault != nullptr) args.insert(args.end(), {"--identity-fault", setup.fault});
    for (const std::string& module : setup.behind)
      args.insert(args.end(), {"--behind", module});
    peer_ = std::make_unique<PeerProcess>(netns::inModuleNetwork(args));
    ready_ = module_peer::listeningPort(*peer_) != 0;
  }
  bool ready() const { return ready_; }

private:
  Setup setup_;
  std::unique_ptr<PeerProcess> peer_;
  bool ready_ = false;
};

// One line of the TCP/IP device list as the tool shows a module read whole.
std::string tcpLine(uint32_t serial, unsigned module, unsigned router, const char* model,
                    const char* version, uint32_t build, const char* name) {
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(version, "%u.%u.%u", &major, &minor, &patch);
  char line[256];
  std::snprintf(line, sizeof line,
                "    %08X  %02X       %02X      %-12s %3u.%u.%u (%10u)        %-17s  %s", serial,
                module, router, model, major, minor, patch, build,
                (std::string("[") + netns::kModuleAddress + "]").c_str(), name);
  return line;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

// Lines of `text` that begin with four blanks and `serial`.
std::vector<std::string> entries(const std::string& text, uint32_t serial) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "    %08X", serial);
  std::vector<std::string> found;
  for (const std::string& line : lines(text))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// Reads a -D --json document with Python's json module and prints one line per device:
// serial, model, version, build, name, module, router, transport, ip, address, error, with
// "-" for a member that is null or missing. Python's own failure text when it is not JSON.
const char* kDeviceFacts = R"(
import json, sys
with open(sys.argv[1], "rb") as f:
    d = json.loads(f.read().decode("utf-8"))
assert isinstance(d, dict), "not an object"
print(d["transport"])
keys = ["serial", "model", "version", "build", "name", "module", "router", "transport", "ip",
        "address", "error"]
for e in d["devices"]:
    assert set(e) <= set(keys + ["model_number"]), e
    print("|".join("-" if e.get(k) is None else str(e[k]) for k in keys))
)";

class Inventory : public ::testing::Test {
protected:
  ToolResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {UPDATER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-i", scratch_.path()});
    return RunTool(argv, {}, 120);
  }

  // The device lines of a -D --json document; fails the test when Python cannot read it.
  std::vector<std::string> facts(const std::string& document) {
    const std::string path = scratch_ / "document.json";
    std::ofstream(path, std::ios::binary) << document;
    ToolResult python = RunTool({"/usr/bin/python3", "-c", kDeviceFacts, path});
    EXPECT_EQ(0, python.status) << python.err << "\n" << document;
    return lines(python.out);
  }

  // Discovery writes nothing into the store: the store directory holds nothing.
  void expectStoreUntouched() {
    const std::string store = scratch_ / "updater";
    ASSERT_TRUE(std::filesystem::is_directory(store));
    EXPECT_TRUE(std::filesystem::is_empty(store)) << "discovery wrote into the store";
  }

  ScratchDir scratch_;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& entry : list)
    if (entry == item) return true;
  return false;
}

std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list)
    text += line + "\n";
  return text;
}

} // namespace

// Modules before names (2.10.3), with names (2.10.4) and in the current version layout
// (2.15.1): each is listed with its address, model, version and build, and a name only when
// its firmware has one; the JSON document tells the same.
TEST_F(Inventory, TcpModulesBeforeAndAfterNames) {
  IN_PRIVATE_NETWORK();
  InventoryModule old({0x1A2B3C4D, 6, 13, "2.10.3", 99527000, "Old bench"});
  InventoryModule named({0x40F5849A, 8, 17, "2.10.4", 99528558, "Bench hub"});
  InventoryModule current({0x2181F0EE, 10, 20, "2.15.1", 99530001, "Rack router"});
  for (const InventoryModule* module : {&old, &named, &current})
    ASSERT_TRUE(module->ready());

  ToolResult text = run({"-D", "-t", "TCP"});
  ASSERT_EQ(0, text.status) << text.err;
  EXPECT_EQ(std::string::npos, text.err.find("Not implemented")) << text.err;
  const std::vector<std::string> shown = lines(text.out);
  EXPECT_TRUE(contains(shown, "Searching for Tessarine devices")) << text.out;
  EXPECT_TRUE(contains(shown, "Discovered Devices: (TCPIP)")) << text.out;
  EXPECT_TRUE(contains(shown, "    Device    Module   Router  Model          Firmware Version "
                              "(Build)   [IP address]       Device Name"))
      << text.out;
  const std::vector<std::string> expected = {
      tcpLine(0x1A2B3C4D, 6, 6, "TS-Power13", "2.10.3", 99527000, ""),
      tcpLine(0x40F5849A, 8, 8, "TS-USBHub3", "2.10.4", 99528558, "Bench hub"),
      tcpLine(0x2181F0EE, 10, 10, "TS-Router", "2.15.1", 99530001, "Rack router")};
  for (const std::string& line : expected)
    EXPECT_TRUE(contains(shown, line)) << "missing:\n" << line << "\nin:\n" << text.out;
  EXPECT_EQ(1u, entries(text.out, 0x1A2B3C4D).size()) << text.out;
  expectStoreUntouched();

  ToolResult json = run({"-D", "-t", "TCP", "--json"});
  ASSERT_EQ(0, json.status) << json.err;
  const std::vector<std::string> devices = facts(json.out);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ("TCPIP", devices[0]);
  EXPECT_EQ(4u, devices.size()) << joined(devices);
  for (const char* device :
       {"1A2B3C4D|TS-Power13|2.10.3|99527000||6|6|TCPIP|10.77.0.2|-|0",
        "40F5849A|TS-USBHub3|2.10.4|99528558|Bench hub|8|8|TCPIP|10.77.0.2|-|0",
        "2181F0EE|TS-Router|2.15.1|99530001|Rack router|10|10|TCPIP|10.77.0.2|-|0"})
    EXPECT_TRUE(contains(devices, device)) << device << " not in\n" << joined(devices);
  // Standard output holds the document and nothing else.
  EXPECT_EQ(std::string::npos, json.out.find("Discovered Devices")) << json.out;
}

// A module whose version cannot be read is listed with its error, never with the zeros of
// what was not read; a build reply one byte short gives no build, and the rest of that
// module is still read.
TEST_F(Inventory, ModuleWhoseReadFailsIsNotListedAsHealthy) {
  IN_PRIVATE_NETWORK();
  InventoryModule broken({0x0BADF00D, 6, 13, "2.10.4", 1234, "Broken", "version-fails"});
  InventoryModule shortBuild({0x00C0FFEE, 8, 14, "2.10.5", 5678, "Short", "short-build-reply"});
  InventoryModule healthy({0x12345678, 10, 15, "2.10.4", 4321, "Healthy"});
  for (const InventoryModule* module : {&broken, &shortBuild, &healthy})
    ASSERT_TRUE(module->ready());

  ToolResult text = run({"-D", "-t", "TCP"});
  ASSERT_EQ(0, text.status) << text.err;
  const std::vector<std::string> brokenLines = entries(text.out, 0x0BADF00D);
  ASSERT_EQ(1u, brokenLines.size()) << text.out;
  EXPECT_NE(std::string::npos, brokenLines[0].find("[Error (")) << brokenLines[0];
  EXPECT_EQ(std::string::npos, brokenLines[0].find("0.0.0")) << brokenLines[0];
  EXPECT_TRUE(
      contains(lines(text.out), tcpLine(0x00C0FFEE, 8, 8, "TS-Analog8", "2.10.5", 0, "Short")))
      << text.out;
  EXPECT_TRUE(contains(lines(text.out),
                       tcpLine(0x12345678, 10, 10, "TS-Relay8", "2.10.4", 4321, "Healthy")))
      << text.out;

  ToolResult json = run({"-D", "-t", "TCP", "--json"});
  ASSERT_EQ(0, json.status) << json.err;
  const std::vector<std::string> devices = facts(json.out);
  bool brokenSeen = false;
  for (const std::string& device : devices) {
    if (device.rfind("0BADF00D|", 0) != 0) continue;
    brokenSeen = true;
    // No version, and an error that is not 0.
    EXPECT_NE(std::string::npos, device.find("|-|")) << device;
    EXPECT_NE('0', device.back()) << device;
    EXPECT_NE(std::string::npos, device.find("|TCPIP|10.77.0.2|-|")) << device;
  }
  EXPECT_TRUE(brokenSeen) << joined(devices);
  EXPECT_TRUE(contains(devices, "00C0FFEE|TS-Analog8|2.10.5|-|Short|8|8|TCPIP|10.77.0.2|-|0"))
      << joined(devices);
}

// A router at address 2 with modules behind it on its I2C network: each module that answers
// is listed with its own serial number, address, model, version and build, reached through
// the router; an address that takes the probe and answers nothing else is left out, and one
// whose version cannot be read is listed with its error. Without -t the router's transport
// is found first.
TEST_F(Inventory, NetworkBehindRouter) {
  IN_PRIVATE_NETWORK();
  InventoryModule router(
      {0xD272031D,
       2,
       20,
       "2.10.4",
       77,
       "Router",
       nullptr,
       {"4:2181F0EE:2.10.4:21:Left", "0x1E:0C0FFEE1:2.10.3:22",
        "0x20:0DEAD0FF:2.10.4:23:Quiet:silent", "0xFC:0BADF00D:2.10.4:24:Broken:version-fails"}});
  InventoryModule other({0x99999999, 4, 13, "2.10.4", 1, "Not a router"});
  ASSERT_TRUE(router.ready() && other.ready());

  for (const bool transportGiven : {true, false}) {
    SCOPED_TRACE(transportGiven ? "-t TCP" : "no -t");
    std::vector<std::string> args = {"-D", "-r", "D272031D"};
    if (transportGiven) args.insert(args.end(), {"-t", "TCP"});
    ToolResult text = run(args);
    ASSERT_EQ(0, text.status) << text.err;
    const std::vector<std::string> shown = lines(text.out);
    EXPECT_TRUE(contains(shown, "Searching for Tessarine Network devices connected to D272031D"))
        << text.out;
    EXPECT_TRUE(contains(shown, transportGiven ? "Discovered Devices: (TCPIP)"
                                               : "Discovered Devices: (Unknown)"))
        << text.out;
    EXPECT_TRUE(contains(shown, tcpLine(0x2181F0EE, 4, 2, "TS-Power40", "2.10.4", 20261212, "")))
        << text.out;
    EXPECT_TRUE(contains(shown, tcpLine(0x0C0FFEE1, 0x1E, 2, "TS-Temp4", "2.10.3", 20261212, "")))
        << text.out;
    EXPECT_TRUE(entries(text.out, 0x0DEAD0FF).empty()) << text.out;
    EXPECT_TRUE(entries(text.out, 0xD272031D).empty()) << "the router lists itself\n" << text.out;
    const std::vector<std::string> broken = entries(text.out, 0x0BADF00D);
    ASSERT_EQ(1u, broken.size()) << text.out;
    EXPECT_NE(std::string::npos, broken[0].find("[Error (")) << broken[0];

    args.push_back("--json");
    ToolResult json = run(args);
    ASSERT_EQ(0, json.status) << json.err;
    const std::vector<std::string> devices = facts(json.out);
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(transportGiven ? "TCPIP" : "Unknown", devices[0]);
    EXPECT_EQ(4u, devices.size()) << joined(devices);
    EXPECT_TRUE(contains(devices, "2181F0EE|TS-Power40|2.10.4|20261212||4|2|TCPIP|10.77.0.2|4|0"))
        << joined(devices);
    EXPECT_TRUE(contains(devices, "0C0FFEE1|TS-Temp4|2.10.3|20261212||30|2|TCPIP|10.77.0.2|30|0"))
        << joined(devices);
  }
  expectStoreUntouched();
}

// Nothing attached: the list says so and the run succeeds, over USB (the default) and over
// TCP/IP; a router that no transport finds gives an empty list without a message.
TEST_F(Inventory, NothingAttached) {
  IN_PRIVATE_NETWORK();
  struct Case {
    std::vector<std::string> args;
    const char* title;
  };
  for (const Case& c : {Case{{"-D"}, "USB"}, Case{{"-D", "-t", "TCP"}, "TCPIP"},
                        Case{{"-D", "-r", "12345678", "-t", "TCP"}, "TCPIP"},
                        Case{{"-D", "-r", "12345678"}, "Unknown"}}) {
    SCOPED_TRACE(joined(c.args));
    ToolResult text = run(c.args);
    ASSERT_EQ(0, text.status) << text.err;
    const std::vector<std::string> shown = lines(text.out);
    ASSERT_GE(shown.size(), 2u) << text.out;
    EXPECT_EQ(std::string("Discovered Devices: (") + c.title + ")", shown[shown.size() - 2]);
    EXPECT_EQ("    No devices found.", shown.back());
    EXPECT_EQ(std::string::npos, text.err.find("Not implemented")) << text.err;
    EXPECT_EQ(std::string::npos, text.err.find("Error")) << text.err;

    std::vector<std::string> args = c.args;
    args.push_back("--json");
    ToolResult json = run(args);
    ASSERT_EQ(0, json.status) << json.err;
    EXPECT_EQ(std::vector<std::string>{c.title}, facts(json.out)) << json.out;
  }
  expectStoreUntouched();
}
