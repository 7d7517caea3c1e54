// Recovery through the binary (-U -t RECOVER) against the simulated LPC boot ROM: a scrambled
// image written from a file or chosen by the update server, the fingerprint command in the
// same run, and every fault ending in an error and exit status 1 with the flash as it was
// whenever the image itself is at fault.
#include "../bootrom/LpcRom.h"
#include "store/FileDigest.h"
#include "store/UpdateHistory.h"
#include "tests/support/LocalUpdateServer.h"
#include "tests/support/Minisign.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/RunTool.h"
#include "updater/Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The identifier the simulated ROM reports, the key its recovery images are scrambled with.
const char* const kKey = "[305419896, 2596069104, 19088743, 4275878552]";
const char* const kFingerprint = "12345678 9ABCDEF0 01234567 FEDCBA98";
constexpr size_t kFlashSize = 0x80000;
constexpr unsigned char kUntouched = 0xA5; // the ROM's flash before any erase

struct Image {
  unsigned address;
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>((i * 2654435761u + seed) >> 13);
  return out;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Writes a BIRD file with peers/bird_writer.py from a JSON description.
void write_bird(const std::string& path, const std::string& json) {
  const std::string desc = path + ".json";
  std::ofstream(desc) << json;
  const std::string command =
      "/usr/bin/python3 " SOURCE_DIR "/peers/bird_writer.py '" + path + "' --json '" + desc + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// JSON of firmware blocks, scrambled with the ROM's key, followed by the end marker.
std::string recovery_json(const std::vector<Image>& images, const std::string& extra_blocks = "") {
  std::ostringstream json;
  json << "{\"scramble_key\": " << kKey << ", \"blocks\": [";
  json << "{\"type\": 4, \"build\": \"7\", \"version\": \"1.0.0\", \"serial\": \"DEADDEAD\", "
          "\"model\": \"MTM-IO\"}";
  for (const Image& image : images)
    json << ", {\"type\": 1, \"address\": " << image.address << ", \"image_hex\": \""
         << hex(image.bytes) << "\"}";
  json << extra_blocks << ", {\"type\": 1, \"address\": 0, \"image_hex\": \"00000000\"}]}";
  return json.str();
}

// The flash after a recovery: erased, with the images in place and word 7 of the vector table
// making the first eight words sum to zero.
std::vector<unsigned char> flashed(const std::vector<Image>& images) {
  std::vector<unsigned char> flash(kFlashSize, 0xFF);
  for (const Image& image : images)
    std::copy(image.bytes.begin(), image.bytes.end(), flash.begin() + image.address);
  uint32_t sum = 0;
  for (size_t i = 0; i < 28; i += 4)
    sum += flash[i] | flash[i + 1] << 8 | flash[i + 2] << 16 | uint32_t(flash[i + 3]) << 24;
  for (size_t i = 0; i < 4; ++i)
    flash[28 + i] = static_cast<unsigned char>((0u - sum) >> (8 * i));
  return flash;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LpcRecovery : public ::testing::Test {
protected:
  ToolResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDATER_EXE, "-i", scratch.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult result = RunTool(argv, {}, 120);
    EXPECT_NE(result.status, -1) << "updater was killed or did not end";
    return result;
  }
  std::string bird(const std::string& name, const std::string& json) {
    const std::string path = scratch.path() + "/" + name;
    write_bird(path, json);
    return path;
  }
  static size_t count(const LpcRom& rom, const std::string& letter) {
    return static_cast<size_t>(
        std::count_if(rom.commands.begin(), rom.commands.end(), [&letter](const std::string& c) {
          return c.compare(0, letter.size(), letter) == 0;
        }));
  }
  ScratchDir scratch;
  // 10000 bytes at 0 (pieces of 4096, 4096 and 1808), and a short block in a large sector.
  const std::vector<Image> images = {{0, pattern(10000, 1)}, {0x10000, pattern(300, 2)}};
};

TEST_F(LpcRecovery, WritesTheUnscrambledImageFromAFileAndStartsIt) {
  const std::string file = bird("recovery.bird", recovery_json(images));
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  const ToolResult r =
      run({"-U", "-t", "RECOVER", "-s", rom.port, "-f", file, "-l", "bench 3 bricked"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Transferred 2 blocks, 10300 total bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  // The recovery is in the history with its port, file and message.
  UpdateHistory history;
  std::vector<HistoryRow> rows;
  std::string why;
  ASSERT_TRUE(history.Open(scratch.path() + "/updater/" + UpdateHistory::FILE_NAME, &why) &&
              history.List(0, 0, rows, &why))
      << why;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation, "recover");
  EXPECT_EQ(rows[0].result, HistoryResult::Updated);
  EXPECT_EQ(rows[0].transport, "RECOVER");
  EXPECT_EQ(rows[0].place, rom.port);
  EXPECT_EQ(rows[0].file_name, file);
  EXPECT_EQ(rows[0].file_sha256, FileSha256Hex(file));
  EXPECT_EQ(rows[0].version_after, "1.0.0");
  EXPECT_EQ(rows[0].build_after, 7u);
  EXPECT_EQ(rows[0].message, "bench 3 bricked");
  rom.finish();
  EXPECT_EQ(rom.values["go"], "0");
  EXPECT_EQ(rom.values["user_code"], "1") << "the chip runs the new firmware after a reset";
  EXPECT_EQ(rom.values["echo"], "1") << "echo switched on again before the go";
  ASSERT_EQ(rom.flash.size(), kFlashSize);
  EXPECT_TRUE(rom.flash == flashed(images)) << "flash differs from the descrambled image";
  // Each copy prepared only the sectors it covers, after the whole-flash prepare and erase.
  EXPECT_NE(std::find(rom.commands.begin(), rom.commands.end(), "E 0 29"), rom.commands.end());
  EXPECT_NE(std::find(rom.commands.begin(), rom.commands.end(), "P 2 2"), rom.commands.end());
  // The vector table (the piece at address 0) is copied last: until then a reset would leave
  // the chip in its boot loader.
  std::vector<std::string> copies;
  for (const std::string& c : rom.commands)
    if (c.rfind("C ", 0) == 0) copies.push_back(c);
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies.back().rfind("C 0 ", 0), 0u) << copies.back();
}

// The same recovery in this process, told as events: the fingerprint read, the image, each
// firmware block with its bytes as they are written, the restart, and the result.
TEST_F(LpcRecovery, TellsItsStagesAndBlocksAndEndsWithItsResult) {
  const std::string file = bird("recovery.bird", recovery_json(images));
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  RecordingDisplay display;
  const std::string store = scratch.path() + "/updater";
  Updater updater("", store.c_str(), display);
  ASSERT_TRUE(updater.Recover_Firmware(rom.port, 0, 115200, 0, file, false)) << display.errors[0];
  std::vector<std::string> stream;
  for (const UpdaterEvent& event : display.events) {
    std::string line = UpdaterStageKey(event.progress.stage);
    if (event.kind == UpdaterEvent::Kind::Result)
      line = std::string("result ") + UpdaterResultKey(event.result.code);
    else if (event.progress.blocks != 0)
      line = "block " + std::to_string(event.progress.block) + "/" +
             std::to_string(event.progress.blocks) + " " + std::to_string(event.progress.bytes) +
             "/" + std::to_string(event.progress.total);
    EXPECT_EQ(event.progress.operation, UpdaterOperation::Recovery) << line;
    stream.push_back(line);
  }
  const std::vector<std::string> expected = {
      "starting",
      "connecting",
      "retrieving",
      "firmware_transfer",
      "block 1/2 0/10000",
      "block 1/2 4096/10000",
      "block 1/2 8192/10000",
      "block 1/2 10000/10000",
      "block 2/2 0/300",
      "block 2/2 300/300",
      "reboot",
      "result ok",
  };
  EXPECT_EQ(stream, expected);
  const UpdaterResult& result = display.events.back().result;
  EXPECT_EQ(result.stage, UpdaterStage::Done);
  EXPECT_EQ(result.version_after, "1.0.0");
  EXPECT_EQ(result.build_after, 7u);
  rom.finish();
  EXPECT_TRUE(rom.flash == flashed(images));
}

// The ROM passes bytes at the line's rate and takes its time to erase; a recovery goes
// through at a slow and at a fast rate (a small image, since 9600 bit/s carry about 700 bytes
// of data a second).
TEST_F(LpcRecovery, GoesThroughAPacedLineAtSlowAndFastRates) {
  const std::vector<Image> small = {{0, pattern(1500, 5)}, {0x10000, pattern(256, 6)}};
  const std::string file = bird("small.bird", recovery_json(small));
  for (const char* baud : {"9600", "115200"}) {
    SCOPED_TRACE(baud);
    LpcRom rom;
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-o", baud, "-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    rom.finish();
    EXPECT_EQ(rom.values["go"], "0");
    EXPECT_EQ(rom.values["user_code"], "1");
    EXPECT_TRUE(rom.flash == flashed(small)) << "flash differs from the descrambled image";
  }
}

// A ROM that an earlier, cut run left synchronised with its echo on or off.
TEST_F(LpcRecovery, RecoversARomLeftSynchronisedByACutRunWithEitherEcho) {
  const std::vector<Image> small = {{0, pattern(600, 7)}};
  const std::string file = bird("small.bird", recovery_json(small));
  for (const char* echo : {"0", "1"}) {
    SCOPED_TRACE(echo);
    LpcRom rom({"--left-synced", echo});
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-f", file});
    EXPECT_EQ(r.status, 0) << r.err;
    rom.finish();
    EXPECT_EQ(rom.values["user_code"], "1");
    EXPECT_TRUE(rom.flash == flashed(small));
  }
}

TEST_F(LpcRecovery, TakesSerialAndBuildFromTheServersFixAnswer) {
  LocalUpdateServer server;
  std::string bytes;
  {
    const std::string file = bird("7.bird", recovery_json(images));
    bytes = slurp(file);
  }
  server.add_build("DEADDEAD", "7", bytes);
  server.set_config(std::string("{\"recovery\": {\"") + kFingerprint +
                    "\": {\"serial\": \"DEADDEAD\", \"build\": \"7\"}},"
                    " \"devices\": {\"DEADDEAD\": {\"builds\": {\"7\": \"1.0.0\"},"
                    " \"current\": \"7\", \"firmware\": \"1.0.0\"}}}");
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-u", server.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  rom.finish();
  EXPECT_EQ(rom.values["go"], "0");
  EXPECT_TRUE(rom.flash == flashed(images)) << "flash differs from the descrambled image";
  bool asked = false;
  for (const std::string& q : server.queries())
    asked = asked || (q.find("op=fix") != std::string::npos &&
                      q.find("fp=12345678%209ABCDEF0%2001234567%20FEDCBA98") != std::string::npos);
  EXPECT_TRUE(asked) << "no fix request with the fingerprint";
}

TEST_F(LpcRecovery, FingerprintAndRecoveryInOneRunAtOneRate) {
  const std::string file = bird("recovery.bird", recovery_json(images));
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  // The second identifier read finds the ROM already synchronised.
  const ToolResult r =
      run({"-N", "-U", "-t", "RECOVER", "-s", rom.port, "-o", "57600", "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[ 12345678 9ABCDEF0 01234567 FEDCBA98 ]"), std::string::npos) << r.out;
  rom.finish();
  EXPECT_EQ(count(rom, "N"), 2u);
  EXPECT_EQ(rom.values["go"], "0");
  EXPECT_TRUE(rom.flash == flashed(images));
}

// Faults: each one an error on the console and exit status 1, never a reported success. Where
// the image is at fault, or the ROM refuses to switch echo off, the chip keeps its old flash.
TEST_F(LpcRecovery, FaultsEndWithAnErrorAndExitStatus1) {
  const std::string good = recovery_json(images);
  const struct {
    const char* name;
    std::string json; // the image; empty: no file (the path does not exist)
    std::vector<std::string> rom_faults;
    const char* error;
    bool flash_untouched;
  } rows[] = {
      {"no firmware blocks",
       "{\"blocks\": [{\"type\": 4, \"build\": \"7\", \"version\": \"1.0.0\"}]}",
       {},
       "holds no firmware",
       true},
      {"only the end marker",
       "{\"blocks\": [{\"type\": 1, \"address\": 0, \"image_hex\": \"00000000\"}]}",
       {},
       "holds no firmware",
       true},
      {"needs a serial number",
       recovery_json(images, ", {\"type\": 2, \"serial_offset\": 16, \"descriptor_offset\": 32}"),
       {},
       "Updater does not support offline recovery",
       true},
      {"beyond the flash", recovery_json({{0x7FF00, pattern(1024, 3)}}), {}, "does not fit", true},
      {"unaligned block", recovery_json({{0x80, pattern(64, 4)}}), {}, "does not fit", true},
      {"missing file", "", {}, "Failed to load bird file", true},
      {"echo stays on", good, {"--fail", "A=1"}, "echo could not be switched off", true},
      {"unlock refused", good, {"--fail", "U=16"}, "could not unlock", true},
      {"erase refused", good, {"--fail", "E=9"}, "could not erase", true},
      {"data write refused",
       good,
       {"--fail", "W=14"},
       "writing 4096 bytes to flash at 0x00001000",
       false},
      {"copy refused", good, {"--fail", "C=3"}, "writing 4096 bytes", false},
      {"go refused", good, {"--fail", "G=15"}, "the new firmware was not started", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file =
        row.json.empty() ? scratch.path() + "/absent.bird" : bird("fault.bird", row.json);
    LpcRom rom(row.rom_faults);
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-f", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    rom.finish();
    EXPECT_NE(rom.values["go"], "0");
    if (row.flash_untouched) {
      if (row.rom_faults.empty()) {
        EXPECT_EQ(count(rom, "E"), 0u) << "image checked first";
      }
      ASSERT_EQ(rom.flash.size(), kFlashSize);
      EXPECT_TRUE(std::all_of(rom.flash.begin(), rom.flash.end(),
                              [](unsigned char b) { return b == kUntouched; }));
    }
  }
}

TEST_F(LpcRecovery, NoIdentifierOrNoServerAnswerIsAnError) {
  {
    SCOPED_TRACE("server does not know the fingerprint");
    LocalUpdateServer server;
    LpcRom rom;
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-u", server.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to retrieve recovery information"), std::string::npos) << r.err;
    rom.finish();
    EXPECT_EQ(count(rom, "E"), 0u);
  }
  {
    SCOPED_TRACE("identifier of three words");
    LpcRom rom({"--id-lines", "1,2,3"});
    ASSERT_TRUE(rom.started());
    const ToolResult r = run({"-U", "-t", "RECOVER", "-s", rom.port, "-f", "x.bird"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
  }
}

// Once a key is trusted, recovery writes only an image a trusted key signed for its build and
// model, whatever the options; a refused image leaves the flash as it was, never erased.
TEST_F(LpcRecovery, WritesOnlyAnImageATrustedKeySigned) {
  if (!minisign::Available()) GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
  ScratchDir keys;
  const minisign::KeyPair trusted = minisign::Generate(keys.path(), "trusted");
  const minisign::KeyPair other = minisign::Generate(keys.path(), "other");
  ASSERT_FALSE(trusted.pub.empty());
  ASSERT_FALSE(other.pub.empty());
  const std::string store_keys = scratch.path() + "/updater/trusted-keys";
  std::filesystem::create_directories(store_keys);
  std::filesystem::copy_file(trusted.pub, store_keys + "/factory.pub");
  const std::string good = bird("signed.bird", recovery_json(images));
  const struct {
    const char* name;
    const minisign::KeyPair* signer; // null: no signature
    const char* comment;
    bool change_byte;
    bool override;
    const char* error; // empty: recovered
  } rows[] = {
      {"signed and trusted", &trusted, "build=7 model=MTM-IO", false, false, ""},
      {"one byte changed", &trusted, "build=7 model=MTM-IO", true, false,
       "does not match the file"},
      {"signed by another key", &other, "build=7 model=MTM-IO", false, false,
       "which is not trusted"},
      {"comment names another model", &trusted, "build=7 model=TS-IO4", false, false,
       "names model TS-IO4"},
      {"no signature", nullptr, "", false, false, "signed.bird.minisig not found"},
      {"-OVERRIDE with a bad signature", &trusted, "build=7 model=MTM-IO", true, true,
       "does not match the file"},
  };
  const std::string bytes = slurp(good);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(good, bytes);
    std::filesystem::remove(good + ".minisig");
    if (row.signer != nullptr) {
      ASSERT_TRUE(minisign::Sign(*row.signer, good, good + ".minisig", row.comment));
    }
    if (row.change_byte) {
      std::string changed = bytes;
      changed[changed.size() / 2] ^= 0x08;
      WriteFile(good, changed);
    }
    LpcRom rom;
    ASSERT_TRUE(rom.started());
    std::vector<std::string> argv = {UPDATER_EXE, "-i", scratch.path(), "-U", "-t",
                                     "RECOVER",   "-s", rom.port,       "-f", good};
    if (row.override) argv.push_back("-OVERRIDE");
    const ToolResult r =
        RunTool(argv, {{"UPDATER_TRUSTED_KEYS_DIR", keys.path() + "/system"}}, 120);
    rom.finish();
    if (*row.error == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(rom.flash == flashed(images)) << "flash differs from the descrambled image";
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Refusing " + good + ": no valid signature by a trusted key"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    EXPECT_EQ(count(rom, "E"), 0u) << "nothing erased";
    EXPECT_NE(rom.values["go"], "0");
    ASSERT_EQ(rom.flash.size(), kFlashSize);
    EXPECT_TRUE(std::all_of(rom.flash.begin(), rom.flash.end(),
                            [](unsigned char b) { return b == kUntouched; }));
  }
}

} // namespace
