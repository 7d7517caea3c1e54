// The Serial Download Protocol: its commands byte for byte, SDPLoader over a recording
// transport, the UART transport against the simulated ROM on a pseudo-terminal, and the HID
// transport against the simulated ROM on an emulated hidraw device.
#include "../support/PeerProcess.h"
#include "../support/ScratchDir.h"
#include "../support/FileModeOverride.h"
#include "HidSdpRom.h"
#include "UartSdpRom.h"
#include "app/UpdaterDisplayInterface.h"
#include "bootrom/HID_SDPLoader.h"
#include "bootrom/SDPLoader.h"
#include "bootrom/Serial_SDPLoader_unix.h"
#include "link/aError.h"
#include "store/BirdFile.h"
#include "tests/app/RecordingDisplay.h"
#include "updater/RecoveryImxInternal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr unsigned short kVendor = 0x1FC9;
constexpr unsigned short kProduct = 0x0130;

Bytes image(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(i * 13 + (i >> 8));
  return b;
}

std::string hex(const Bytes& b) {
  std::string out;
  char x[3];
  for (unsigned char c : b) {
    std::snprintf(x, sizeof x, "%02x", c);
    out += x;
  }
  return out;
}

TEST(SdpCommands, BytesOfEachCommand) {
  EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000400, 2048),
            (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x08, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400),
            (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SDPLoader::_createStatusPacket(),
            (Bytes{0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
            (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST(SdpTransports, ReplyWordsByTransport) {
  Serial_SDPLoader serial("/nonexistent");
  HID_SDPLoader hid(kVendor, kProduct);
  Bytes uart = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
  unsigned word = 0;
  EXPECT_TRUE(serial.getDataFromBuffer(uart, 0, word));
  EXPECT_EQ(word, 0x88888888u);
  word = 0;
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(7), 0, word));
  EXPECT_FALSE(serial.getDataFromBuffer(uart, 16, word));

  Bytes usb(70, 0);
  usb[0] = 3;
  usb[5] = 4;
  usb[6] = 0xF0;
  usb[7] = 0xF0;
  usb[8] = 0xF0;
  usb[9] = 0xF0;
  word = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(usb, 0, word));
  EXPECT_EQ(word, 0xF0F0F0F0u);
  for (size_t size : {69u, 71u, 5u, 0u}) {
    word = 0;
    EXPECT_FALSE(hid.getDataFromBuffer(Bytes(size), 0, word)) << size;
  }
}

TEST(SdpTransports, SerialInitNeedsATerminal) {
  ScratchDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  for (const std::string& path : {file, std::string("/dev/null"), std::string("/nonexistent")}) {
    Serial_SDPLoader serial(path.c_str());
    EXPECT_FALSE(serial.init()) << path;
  }
  std::ifstream back(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "x");
}

// A terminal that nobody reads: the UART write gives up after its stall time.
TEST(SdpTransports, SerialWriteToAStalledLineGivesUp) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  {
    Serial_SDPLoader serial(name);
    ASSERT_TRUE(serial.init());
    Bytes report(1 << 20, 0x55);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(serial.writeData(report), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_GE(waited, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_MS / 2));
  }
  close(master);
  close(slave);
}

// A transport that records what is written and answers from a script.
class ScriptedTransport : public SDPLoader_Interface {
public:
  bool initResult = true;
  int failWriteAt = -1; // the write (counted from 0) that fails
  std::vector<Bytes> writes;
  std::function<Bytes(const Bytes& lastWrite, unsigned timeout)> answer;

  bool init() override { return initResult; }
  long writeData(const Bytes& report) override {
    const int index = static_cast<int>(writes.size());
    writes.push_back(report);
    return index == failWriteAt ? -1 : static_cast<long>(report.size() - 1);
  }
  long readData(Bytes& out, unsigned timeout) override {
    const Bytes got = answer ? answer(writes.empty() ? Bytes() : writes.back(), timeout) : Bytes();
    out.insert(out.end(), got.begin(), got.end());
    return static_cast<long>(got.size());
  }
  bool getDataFromBuffer(const Bytes& reply, unsigned, unsigned& value) override {
    if (reply.size() < 8) return false;
    value |= reply[4] | reply[5] << 8 | reply[6] << 16 | static_cast<unsigned>(reply[7]) << 24;
    return true;
  }
};

Bytes word(unsigned w) {
  return {0x56,
          0x78,
          0x78,
          0x56,
          static_cast<unsigned char>(w),
          static_cast<unsigned char>(w >> 8),
          static_cast<unsigned char>(w >> 16),
          static_cast<unsigned char>(w >> 24)};
}

// Answers status with an acknowledge and a finished file with the completion word.
Bytes wellBehaved(const Bytes& last, unsigned timeout) {
  if (last.size() == 17 && last[1] == 0x05) return word(0xF0F0F0F0);
  if (last[0] == 0x02 && timeout > 0) return word(0x88888888);
  return {};
}

TEST(SdpLoader, TransportOwnershipAndInit) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), SDPLoader::SDP_NO_TRANSPORT);
  EXPECT_FALSE(loader.setLoader(nullptr));
  auto* first = new ScriptedTransport;
  first->initResult = false;
  EXPECT_TRUE(loader.setLoader(first));
  ScriptedTransport second;
  EXPECT_FALSE(loader.setLoader(&second)) << "the first transport stays";
  EXPECT_EQ(loader.init(), SDPLoader::SDP_INIT_FAILED);
  first->initResult = true;
  EXPECT_EQ(loader.init(), SDPLoader::SDP_OK);
}

TEST(SdpLoader, ImageGoesOutInReportsOf1024Bytes) {
  auto* t = new ScriptedTransport;
  t->answer = wellBehaved;
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(t));
  const Bytes data = image(2500);
  EXPECT_EQ(loader.writeLoader(data, 0x20000400), SDPLoader::SDP_OK);
  ASSERT_EQ(t->writes.size(), 5u); // status, write file, three data reports
  EXPECT_EQ(t->writes[1], SDPLoader::_createWriteFilePacket(0x20000400, 2500));
  const size_t sizes[] = {1024, 1024, 452};
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    const Bytes& r = t->writes[static_cast<size_t>(i) + 2];
    EXPECT_EQ(r[0], 0x02);
    EXPECT_EQ(r.size(), sizes[i] + 1);
    joined.insert(joined.end(), r.begin() + 1, r.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(SdpLoader, FailedWriteStopsTheLoad) {
  for (int failing : {1, 3}) { // the write-file command, the second data report
    SCOPED_TRACE(failing);
    auto* t = new ScriptedTransport;
    t->answer = wellBehaved;
    t->failWriteAt = failing;
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(t));
    EXPECT_EQ(loader.writeLoader(image(4000), 0x20000400), SDPLoader::SDP_WRITE_FAILED);
    EXPECT_EQ(t->writes.size(), static_cast<size_t>(failing) + 1) << "nothing after the failure";
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The ROM takes the bytes at the line rate: the completion word comes only once the whole
// image has crossed the line, and the jump must not go out before it (at 115200 bit/s a
// 16 KiB image is 1.4 s on the wire; at 9600 a small one is over a second).
TEST(SdpUart, LoadReadIdentifierAndJumpAtTheLineRate) {
  const struct {
    unsigned baud;
    size_t size;
  } rows[] = {{9600, 1500}, {115200, 16 * 1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.baud);
    UartSdpRom rom;
    ASSERT_FALSE(rom.port.empty());
    const Bytes data = image(row.size);
    {
      SDPLoader loader;
      ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.port.c_str(), row.baud)));
      ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
      unsigned long id = 0;
      EXPECT_EQ(loader.getFingerprint(id), SDPLoader::SDP_OK);
      EXPECT_EQ(id, 0x0123456789ABCDEFul);
      EXPECT_EQ(loader.writeLoader(data, 0x20000000), SDPLoader::SDP_OK) << loader.lastError();
      EXPECT_EQ(loader.startLoader(0x20000400), SDPLoader::SDP_OK) << loader.lastError();
    }
    const std::vector<std::string> lines = rom.finish();
    EXPECT_TRUE(contains(lines, "load 20000000 " + hex(data)));
    EXPECT_TRUE(contains(lines, "jump 20000400"));
    EXPECT_TRUE(contains(lines, "command 0404 20000000 " + std::to_string(row.size)));
  }
}

// Bytes on the line before the first command (the LPC probe "?" and its line end, or noise)
// leave the ROM part-way into a frame: the loader finds the framing again before it loads.
TEST(SdpUart, StrayBytesBeforeTheFirstCommand) {
  for (const std::string& stray : {std::string("?\r\n"), std::string(15, 'x')}) {
    SCOPED_TRACE(stray.size());
    UartSdpRom rom;
    ASSERT_FALSE(rom.port.empty());
    const int fd = open(rom.port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
    const Bytes data = image(100);
    {
      SDPLoader loader;
      ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.port.c_str())));
      ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
      EXPECT_EQ(loader.writeLoader(data, 0x20000000), SDPLoader::SDP_OK);
    }
    close(fd);
    const std::vector<std::string> lines = rom.finish();
    EXPECT_TRUE(contains(lines, "load 20000000 " + hex(data)));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("junk ", 0) == 0;
    })) << "the stray bytes did reach the ROM";
  }
}

// Error replies of the ROM, the same on both transports.
struct Fault {
  const char* name;
  std::vector<std::string> uart; // switches of the UART ROM
  std::function<void(HidSdpRom&)> hid;
  int load;        // writeLoader's result
  int fingerprint; // getFingerprint's result
};

const std::vector<Fault>& faults() {
  static const std::vector<Fault> rows = {
      {"silent", {"--silent"}, [](HidSdpRom& r) { r.silent = true; }, 2, 2},
      {"early error", {"--early", "1024"}, [](HidSdpRom& r) { r.early = 1024; }, 3, 0},
      {"no completion", {"--no-complete"}, [](HidSdpRom& r) { r.noComplete = true; }, 4, 0},
      {"short register", {"--short-register"}, [](HidSdpRom& r) { r.shortRegister = true; }, 0, 7},
  };
  return rows;
}

TEST(SdpUart, ErrorReplies) {
  // More than a terminal holds, so that the writes wait for the line.
  const Bytes data = image(24 * 1024);
  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.name);
    UartSdpRom rom(f.uart);
    ASSERT_FALSE(rom.port.empty());
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.port.c_str())));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    unsigned long id = 0;
    EXPECT_EQ(loader.getFingerprint(id), f.fingerprint);
    EXPECT_EQ(loader.writeLoader(data, 0x20000000), f.load);
    rom.finish();
  }
}

// What a chip answers that stops a recovery: a secured chip (the image is not even sent,
// as it could never be started), a refused jump, and a file aimed at the RAM the ROM keeps
// for itself. Each is an error at once, with the step named.
struct Refusal {
  const char* name;
  std::vector<std::string> uart;
  std::function<void(HidSdpRom&)> hid; // null: the UART ROM only
  unsigned address;
  int load;
  int jump; // startLoader's result after a load that succeeded
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> rows = {
      {"secured chip",
       {"--secured"},
       [](HidSdpRom& r) { r.secured = true; },
       0x20000000,
       SDPLoader::SDP_SECURED,
       0},
      {"refused jump",
       {"--refuse-jump"},
       [](HidSdpRom& r) { r.refuseJump = true; },
       0x20000000,
       SDPLoader::SDP_OK,
       SDPLoader::SDP_JUMP_REFUSED},
      {"ROM's own RAM", {}, nullptr, 0x20278000, SDPLoader::SDP_EARLY_REPLY, 0},
  };
  return rows;
}

// Runs `row` against a loader on its transport; the image is written only when asked.
void expectRefusal(SDPLoader& loader, const Refusal& row) {
  const int load = loader.writeLoader(image(3000), row.address);
  if (row.load == SDPLoader::SDP_EARLY_REPLY) {
    // the refusal may come before or after the data
    EXPECT_TRUE(load == SDPLoader::SDP_EARLY_REPLY || load == SDPLoader::SDP_NOT_COMPLETED) << load;
  } else {
    EXPECT_EQ(load, row.load);
  }
  if (load != SDPLoader::SDP_OK) {
    EXPECT_FALSE(loader.lastError().empty());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader.startLoader(0x20000400), row.jump);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  if (row.jump != SDPLoader::SDP_OK) {
    EXPECT_NE(loader.lastError().find("0x20000400"), std::string::npos);
  }
}

TEST(SdpUart, SecuredChipRefusedJumpAndReservedRam) {
  for (const Refusal& row : refusals()) {
    SCOPED_TRACE(row.name);
    UartSdpRom rom(row.uart);
    ASSERT_FALSE(rom.port.empty());
    {
      SDPLoader loader;
      ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.port.c_str())));
      ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
      expectRefusal(loader, row);
    }
    const std::vector<std::string> lines = rom.finish();
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("jump ", 0) == 0;
    })) << "nothing was started";
    if (row.load == SDPLoader::SDP_SECURED) {
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("command 0404", 0) == 0;
      })) << "no image is sent to a secured chip";
    }
  }
}

TEST(SdpHid, SecuredChipAndRefusedJump) {
  RUN_IN_MOCK_ENVIRONMENT();
  for (const Refusal& row : refusals()) {
    if (!row.hid) continue;
    SCOPED_TRACE(row.name);
    HidSdpRom rom(kVendor, kProduct);
    row.hid(rom);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct)));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    expectRefusal(loader, row);
    EXPECT_EQ(rom.jump(), -1);
    if (row.load == SDPLoader::SDP_SECURED) {
      EXPECT_EQ(rom.dataReports(), 0);
    }
  }
}

// A line that never stops talking (not a boot ROM at all): every wait ends, bounded in time
// and bytes, and the step that gave up is named.
TEST(SdpUart, ALineThatNeverStopsTalking) {
  UartSdpRom rom({"--chatter"});
  ASSERT_FALSE(rom.port.empty());
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rom.port.c_str())));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
  EXPECT_NE(loader.writeLoader(image(3000), 0x20000000), SDPLoader::SDP_OK);
  EXPECT_NE(loader.lastError().find("security mode 0x55555555"), std::string::npos)
      << loader.lastError();
  EXPECT_NE(loader.startLoader(0x20000400), SDPLoader::SDP_OK);
  EXPECT_NE(loader.lastError().find("refused"), std::string::npos) << loader.lastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// An independent client written against real chips (imx_uart of the Debian package
// imx-usb-loader) loads an image into the simulated ROM and starts it. Two quirks of its
// own are worked around: its start-up handshake belongs to another chip family, so it runs
// with -N; and after the jump it waits for a status word that a chip which started the
// program never sends, so the ROM's started program says a line (as a loaded program
// commonly does), which ends that wait. -n: a pseudo-terminal has no RTS/CTS lines.
TEST(SdpUart, IndependentClientLoadsAndStarts) {
  const char* client = "/usr/bin/imx_uart";
  if (access(client, X_OK) != 0)
    GTEST_SKIP() << client << " is not installed (Debian package imx-usb-loader)";
  UartSdpRom rom({"--banner", "loader running"});
  ASSERT_FALSE(rom.port.empty());
  const Bytes data = image(16 * 1024);
  const std::string file = rom.dir.path() + "/image.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  // A chip name, the transfer (1024-byte reports; no DCD, RAM at 0x20000000) and one job.
  const std::string conf = rom.dir.path() + "/chip.conf";
  std::ofstream(conf) << "simulated_rt\nhid,1024,0x20000000,0x20000000,512K\n"
                      << file << ":load 0x20001000,jump_direct 0x20001000\n";
  const std::string command = std::string("timeout 60 ") + client + " -N -n " + rom.port + " " +
                              conf + " > " + rom.dir.path() + "/client.log 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(rom.dir.path() + "/client.log");
  const std::string said((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(status, 0) << said;
  const std::vector<std::string> lines = rom.finish();
  EXPECT_TRUE(contains(lines, "load 20001000 " + hex(data))) << said;
  EXPECT_TRUE(contains(lines, "jump 20001000")) << said;
}

TEST(SdpHid, LoadReadIdentifierAndJump) {
  RUN_IN_MOCK_ENVIRONMENT();
  HidSdpRom rom(kVendor, kProduct);
  const Bytes data = image(2500);
  {
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct)));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    unsigned long id = 0;
    EXPECT_EQ(loader.getFingerprint(id), SDPLoader::SDP_OK);
    EXPECT_EQ(id, static_cast<unsigned long>(HidSdpRom::HIGH_UID) << 32 | HidSdpRom::LOW_UID);
    EXPECT_EQ(loader.writeLoader(data, 0x20000000), SDPLoader::SDP_OK) << loader.lastError();
    EXPECT_EQ(loader.startLoader(0x20000400), SDPLoader::SDP_OK) << loader.lastError();
  }
  const auto loads = rom.loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].first, 0x20000000u);
  EXPECT_EQ(loads[0].second, data);
  EXPECT_EQ(rom.jump(), 0x20000400);
  EXPECT_EQ(rom.dataReports(), 3);
}

TEST(SdpHid, NoDeviceFailsInit) {
  RUN_IN_MOCK_ENVIRONMENT();
  HidSdpRom rom(kVendor, kProduct);
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct + 1)));
  EXPECT_EQ(loader.init(), SDPLoader::SDP_INIT_FAILED);
}

// A boot ROM whose hidraw node the user may not open: the loader says the system refused it,
// and the recovery tells the user the udev rule and the group that give access.
TEST(SdpHid, ARefusedNodeIsToldWithTheWayToAccess) {
  RUN_IN_MOCK_ENVIRONMENT();
  HidSdpRom rom(kVendor, kProduct);
  const char* root = getenv("UMOCKDEV_DIR");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(chmod((std::string(root) + "/dev/hidraw0").c_str(), 0), 0);
  WithoutFileModeOverride refused;
  if (!refused.dropped())
    GTEST_SKIP() << "cannot give up the capabilities that override file modes";
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct)));
  EXPECT_EQ(loader.init(), SDPLoader::SDP_ACCESS_DENIED);

  RecordingDisplay display;
  BirdFile none;
  EXPECT_EQ(_transfer_recovery_loader(display, none, "USB", 115200), aErrNotReady);
  EXPECT_EQ(display.errors,
            std::vector<std::string>{"No permission to open the i.MX boot ROM on USB: the udev "
                                     "rule 60-tessarine.rules gives the plugdev group access "
                                     "(add the user to plugdev and log in again)"});
}

TEST(SdpHid, ErrorReplies) {
  RUN_IN_MOCK_ENVIRONMENT();
  std::vector<Fault> rows = faults();
  // Replies one byte short or long carry no word.
  rows.push_back({"69-byte reply", {}, [](HidSdpRom& r) { r.replyBytes = 63; }, 2, 2});
  rows.push_back({"71-byte reply", {}, [](HidSdpRom& r) { r.replyBytes = 65; }, 2, 2});
  const Bytes data = image(64 * 1024);
  for (const Fault& f : rows) {
    SCOPED_TRACE(f.name);
    HidSdpRom rom(kVendor, kProduct);
    f.hid(rom);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct)));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    unsigned long id = 0;
    EXPECT_EQ(loader.getFingerprint(id), f.fingerprint);
    EXPECT_EQ(loader.writeLoader(data, 0x20000000), f.load);
    if (f.fingerprint == SDPLoader::SDP_NO_ANSWER) {
      EXPECT_EQ(rom.commands().size(), 10u) << "five status requests per liveness check";
    }
  }
}

TEST(SdpHid, FailedDataWriteStopsTheLoad) {
  RUN_IN_MOCK_ENVIRONMENT();
  HidSdpRom rom(kVendor, kProduct);
  rom.failDataWrite = 1;
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(kVendor, kProduct)));
  ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
  EXPECT_EQ(loader.writeLoader(image(8192), 0x20000000), SDPLoader::SDP_WRITE_FAILED);
  EXPECT_EQ(rom.dataReports(), 2) << "no data report after the failed one";
  EXPECT_TRUE(rom.loads().empty());
}

} // namespace
