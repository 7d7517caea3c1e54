// The LPC in-system-programming client: its pure helpers, its argument checks, and every
// command against the simulated boot ROM on a pseudo-terminal.
#include "LpcRom.h"
#include "bootrom/NXPSerial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Byte i is (7i + seed + i/256) mod 256, so each 256-byte block is shifted by one from the last:
// with seed 3, byte 0 is 3 and byte 256 is 4. A piece copied to the wrong 256-byte place therefore
// shows up as a mismatch.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>((i * 7 + seed + (i >> 8)) & 0xFF);
  return b;
}

// Word 7 becomes the two's complement of the sum of words 0 to 6 (word 5 included), so that
// the eight words sum to zero; an image that already holds it is left alone.
TEST(LpcHelpers, VectorChecksumMakesTheFirstEightWordsSumToZero) {
  // Reads the first 32 bytes as eight little-endian words. The top byte is widened to uint32_t
  // before the shift by 24, because an unsigned char promotes to int, and shifting a value of 128
  // or more into bit 31 of an int overflows.
  auto words = [](const Bytes& image) {
    std::vector<uint32_t> w(8);
    for (size_t i = 0; i < 8; ++i)
      w[i] = image[4 * i] | image[4 * i + 1] << 8 | image[4 * i + 2] << 16 |
             uint32_t(image[4 * i + 3]) << 24;
    return w;
  };
  Bytes image = pattern(64, 3);
  // A true result means the words were changed, so the pattern did not already sum to zero.
  ASSERT_TRUE(NXPSerialClass::SetVectorChecksum(image.data()));
  std::vector<uint32_t> w = words(image);
  // The sum wraps modulo 2^32, so a total of zero is exactly the two's-complement rule.
  uint32_t sum = 0;
  for (uint32_t v : w)
    sum += v;
  EXPECT_EQ(sum, 0u);
  const Bytes tail = pattern(64, 3);
  // Together with the next check, bytes 32 to 63 and bytes 0 to 27 are untouched, so only bytes 28
  // to 31 may differ.
  EXPECT_TRUE(std::equal(image.begin() + 32, image.end(), tail.begin() + 32)) << "only word 7";
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 28, tail.begin()));
  // Only word 5 set: word 7 is its negation (a rule that skips word 5 would leave 0).
  Bytes only5(32, 0);
  only5[20] = 0x10;
  ASSERT_TRUE(NXPSerialClass::SetVectorChecksum(only5.data()));
  EXPECT_EQ(words(only5)[7], 0xFFFFFFF0u);
  const Bytes valid = image;
  // On an image that is already valid the call reports false and rewrites nothing.
  EXPECT_FALSE(NXPSerialClass::SetVectorChecksum(image.data()));
  EXPECT_EQ(image, valid);
}

TEST(LpcHelpers, CopyLengthSectorsAndTiming) {
  // The rows pin the copy sizes: lengths of 4096 or less round up to the next of 256, 512, 1024 or
  // 4096, and 5000 comes back unchanged.
  const std::pair<unsigned, unsigned> copies[] = {{1, 256},     {256, 256},   {257, 512},
                                                  {1000, 1024}, {4096, 4096}, {5000, 5000}};
  for (const auto& c : copies)
    EXPECT_EQ(NXPSerialClass::CopyLength(c.first), c.second) << c.first;
  // The rows give 4 KiB sectors below 0x10000, so 0xFFFF is sector 15. Above that the sectors are
  // 32 KiB from sector 16: 0x7FFFF is 16 + 0x6FFFF/0x8000 = 16 + 13 = 29. Any address from 0x80000
  // up yields 30.
  const std::pair<unsigned, unsigned> sectors[] = {{0xFFF, 0},    {0x1000, 1},     {0xFFFF, 15},
                                                   {0x10000, 16}, {0x18000, 17},   {0x7FFFF, 29},
                                                   {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (const auto& s : sectors)
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.first), s.second) << std::hex << s.first;
  // 14 ten-bit characters at 115200 bit/s take about 1.2 ms, and the expected value is 2.
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
}

TEST(LpcHelpers, ReturnCodesAreNumbersNotCharacters) {
  const struct {
    const char* line;
    long code;
    const char* text;
  } rows[] = {
      {"0\r\n", 0, "CMD_SUCCESS"},
      {"10\r\n", 10, "COMPARE_ERROR"}, // ends in a '0' three places from the end
      {"19\r\n", 19, "CODE_READ_PROTECTION_ENABLED"},
      {"25\r\n", 25, "Unknown error"},
      {"-1\r\n", -1, "Unknown error"},
      {"P 0 29\r0\r\n", 0, "CMD_SUCCESS"}, // echo left in front of the code
      {"\r\n", -1, "Unknown error"},
      {"OK\r\n", -1, "Unknown error"},
      {"0x\r\n", -1, "Unknown error"},
  };
  // Both functions get the same raw reply line, so GetErrorText must find the code on its own,
  // echo prefix included. Codes outside the table, and lines with no number, map to "Unknown
  // error".
  for (const auto& r : rows) {
    EXPECT_EQ(NXPSerialClass::ReturnCode(r.line), r.code) << r.line;
    EXPECT_STREQ(NXPSerialClass::GetErrorText(r.line), r.text) << r.line;
  }
}

TEST(LpcHelpers, Uuencoding) {
  char line[80];
  const unsigned char cat[] = {0x43, 0x61, 0x74};
  // The return value is the number of input bytes taken. The length character is 32 + 3 = '#'. The
  // bits of 0x43 0x61 0x74 split into the 6-bit groups 16, 54, 5 and 52, which become '0', 'V',
  // '%' and 'T' after adding 32.
  EXPECT_EQ(NXPSerialClass::uuencode(line, cat, 3), 3u);
  EXPECT_STREQ(line, "#0V%T");
  const unsigned char zeros[3] = {};
  NXPSerialClass::uuencode(line, zeros, 3);
  // A zero group is written as a backquote, not a space.
  EXPECT_STREQ(line, "#````");
  const Bytes data = pattern(45, 3);
  EXPECT_EQ(NXPSerialClass::uuencode(line, data.data(), 45), 45u);
  // 45 bytes are 15 groups, so 60 characters plus the length character 'M' (32 + 45). No line end
  // is stored.
  EXPECT_EQ(std::strlen(line), 61u);
  EXPECT_EQ(line[0], 'M');

  // Counts that are not multiples of 3 (1, 2, 4 and 44) exercise the padding of the last group.
  for (unsigned n : {1u, 2u, 4u, 44u, 45u}) {
    const Bytes in = pattern(n, n);
    NXPSerialClass::uuencode(line, in.data(), n);
    Bytes out(64, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 64, line), n);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << n;
    // The last group may encode up to three bytes, but the 0xEE sentinel right after n must
    // survive, so decoding stores only the count the length character gives.
    EXPECT_EQ(out[n], 0xEE) << "stored more than the line holds";
    // A buffer one byte too small, which is zero bytes when n is 1, is refused outright, with no
    // partial decode.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), n - 1, line), 0u) << "room below count";
  }
  Bytes out(64);
  // 'M' claims 45 bytes but only one group follows, so decoding stops at the end of the text with
  // 3 bytes.
  EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 64, "M0V%T"), 3u) << "short line stops";
}

// A pseudo-terminal with nothing behind it: the test reads what the client sends.
class BarePort : public ::testing::Test {
protected:
  void SetUp() override {
    char name[256];
    // The client opens the slave by its name in path, and the test watches the master side.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  void TearDown() override {
    close(master);
    close(slave);
  }
  // Waits 50 ms on the master. Only a timeout counts as quiet: a poll error also returns false.
  bool lineIsQuiet() {
    pollfd p = {master, POLLIN, 0};
    return poll(&p, 1, 50) == 0;
  }
  int master = -1, slave = -1;
  std::string path;
};

TEST_F(BarePort, ConnectChoosesTheFirstRateAtLeastTheOneAsked) {
  // 100000 goes up to the next rate, 115200. 0 gives the lowest rate, 2400. A request above every
  // rate, 1000000, ends at 9600.
  const std::pair<unsigned, unsigned> rows[] = {
      {115200, 115200}, {100000, 115200}, {0, 2400}, {230400, 230400}, {1000000, 9600}};
  for (const auto& r : rows) {
    // Each row uses a fresh client, so no rate carries over from the previous row.
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(path.c_str(), r.first), aErrNone);
    EXPECT_EQ(isp.baud_rate, r.second) << r.first;
    EXPECT_STREQ(isp.port_name, path.c_str());
  }
  NXPSerialClass isp;
  EXPECT_NE(isp.Connect("/nonexistent/tty", 115200), aErrNone);
}

// Each call breaks an argument rule: a start sector above the end sector, a flash address off a
// 256-byte boundary, a length of 300 that no copy size matches, or byte counts of 6 and 0. The
// quiet line at the end shows none of them put a byte on the wire.
TEST_F(BarePort, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(path.c_str(), 115200), aErrNone);
  unsigned char buffer[8] = {};
  EXPECT_EQ(isp.Prepare(5, 3), aErrParam);
  EXPECT_EQ(isp.Erase(5, 3), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
  EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
  EXPECT_EQ(isp.Read(0, 0, buffer), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, buffer), aErrParam);
  EXPECT_EQ(isp.ProgramFlash(0x1080, buffer, 8), aErrParam);
  EXPECT_TRUE(lineIsQuiet());
}

TEST_F(BarePort, SilentLineIsNoChip) {
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(path.c_str(), 115200), aErrNone);
  // Nothing answers on a bare pseudo-terminal, so synchronisation cannot succeed.
  EXPECT_NE(isp.Sync(), aErrNone);
}

// A client connected to a fresh simulated ROM and synchronised with it.
class Lpc : public ::testing::Test {
protected:
  // The switches go to the simulated ROM to set its faults. A new ROM is made on each call, while
  // isp stays the same object, so its fields, such as echo and device_id, carry over between calls
  // in one test.
  void start(const std::vector<std::string>& faults = {}) {
    rom = std::make_unique<LpcRom>(faults);
    ASSERT_TRUE(rom->started());
    ASSERT_EQ(isp.Connect(rom->port.c_str(), 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
  }
  // Tests read rom->values, rom->flash and rom->commands only after this call.
  void finish() {
    isp.Disconnect();
    rom->finish();
  }
  NXPSerialClass isp;
  std::unique_ptr<LpcRom> rom;
};

TEST_F(Lpc, IdentityCommands) {
  start();
  long part = 0;
  EXPECT_EQ(isp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
  unsigned char major = 0, minor = 0;
  EXPECT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 13);
  EXPECT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.device_id[0], 305419896u);
  EXPECT_EQ(isp.device_id[1], 2596069104u);
  EXPECT_EQ(isp.device_id[2], 19088743u);
  EXPECT_EQ(isp.device_id[3], 4275878552u);
  EXPECT_EQ(isp.SetBaudRate(115200), aErrNone);
  finish();
  // The ROM records in values that synchronisation happened.
  EXPECT_EQ(rom->values["synced"], "1");
}

TEST_F(Lpc, DeviceIdentifierNeedsFourNumbers) {
  // Each value is malformed: three numbers, a non-number, 2^32 (one past 32 bits), and a negative
  // number.
  for (const char* lines : {"1,2,3", "1,2,zz,4", "1,2,3,4294967296", "1,-2,3,4"}) {
    SCOPED_TRACE(lines);
    // Zeroing first means a value kept from an earlier row cannot pass the check below.
    isp.device_id[0] = isp.device_id[1] = isp.device_id[2] = isp.device_id[3] = 0;
    start({"--id-lines", lines});
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
    for (uint32_t w : isp.device_id)
      EXPECT_EQ(w, 0u) << "no partial identifier is kept";
    finish();
  }
}

TEST_F(Lpc, WriteAndReadBackWithEchoOnAndOff) {
  start();
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo);
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    EXPECT_EQ(isp.echo, echo);
    const Bytes data = pattern(1000, echo ? 1 : 2);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
    Bytes back(1000);
    ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 1000, back.data()), aErrNone);
    EXPECT_EQ(back, data);
  }
  finish();
  EXPECT_EQ(rom->values["echo"], "0");
  EXPECT_EQ(rom->values["write_checksums"], "4") << "1000 bytes: checksums after 20 and 23 lines";
}

TEST_F(Lpc, EraseAndProgramFlashPadsEveryPieceWithErasedBytes) {
  start();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  ASSERT_EQ(isp.Erase(0, 29), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  // Stale RAM first: a full staging buffer of another pattern.
  const Bytes stale = pattern(4096, 99);
  // Fills the staging RAM with other data, so any padding not set to 0xFF would show up in flash
  // as this pattern.
  ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, stale.data()), aErrNone);
  // 10000 bytes at 0xF000: pieces of 4096, 4096 and 1808 bytes; the last copy is 4096.
  const Bytes image = pattern(10000, 5);
  // The pieces start at 0xF000 (sector 15), 0x10000 and 0x11000 (both sector 16). The last one,
  // 1808 bytes, rounds up to 4096.
  ASSERT_EQ(isp.ProgramFlash(0xF000, image.data(), 10000), aErrNone);
  // A short piece: 100 bytes copied as 256.
  const Bytes small = pattern(100, 6);
  // 0x20000 is sector 16 + 0x10000/0x8000 = 18.
  ASSERT_EQ(isp.ProgramFlash(0x20000, small.data(), 100), aErrNone);
  // 600 bytes inside sector 5 copied as 1024 bytes, which reach into sector 6.
  const Bytes crossing = pattern(600, 7);
  // 0x5D00 lies in sector 5, and 0x5D00 + 1024 = 0x6100 reaches sector 6, which explains the
  // prepare of sectors 5 to 6.
  ASSERT_EQ(isp.ProgramFlash(0x5D00, crossing.data(), 600), aErrNone);
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
  finish();
  ASSERT_EQ(rom->flash.size(), 0x80000u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), rom->flash.begin() + 0xF000));
  // Checks the bytes from the end of the image to the end of the third 4096-byte copy.
  for (size_t i = 0xF000 + 10000; i < 0xF000 + 3 * 4096; ++i)
    ASSERT_EQ(rom->flash[i], 0xFF) << "stale RAM programmed at " << std::hex << i;
  EXPECT_TRUE(std::equal(small.begin(), small.end(), rom->flash.begin() + 0x20000));
  for (size_t i = 0x20000 + 100; i < 0x20000 + 256; ++i)
    ASSERT_EQ(rom->flash[i], 0xFF) << "stale RAM programmed at " << std::hex << i;
  EXPECT_TRUE(std::equal(crossing.begin(), crossing.end(), rom->flash.begin() + 0x5D00));
  for (size_t i = 0x5D00 + 600; i < 0x5D00 + 1024; ++i)
    ASSERT_EQ(rom->flash[i], 0xFF) << "stale RAM programmed at " << std::hex << i;
  EXPECT_EQ(rom->flash[0], 0xFF) << "erased";
  EXPECT_EQ(rom->values["go"], "0");
  // The prepares cover each whole copy.
  std::vector<std::string> prepares;
  for (const std::string& c : rom->commands)
    if (c.rfind("P ", 0) == 0) prepares.push_back(c);
  // The first prepare is the explicit one made before the erase.
  const std::vector<std::string> expected = {"P 0 29",  "P 15 15", "P 16 16",
                                             "P 16 16", "P 18 18", "P 5 6"};
  EXPECT_EQ(prepares, expected);
}

// Erasing the whole flash takes the simulated chip seconds (time per sector, more for the
// large ones): the client waits for it, and still gives up on a chip that never answers.
TEST_F(Lpc, EraseWaitsForTheWorkOfItsSectorsAndGivesUpOnAHungChip) {
  start();
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  EXPECT_EQ(isp.Erase(0, 29), aErrNone) << isp.failure();
  finish();
  EXPECT_NE(std::find(rom->commands.begin(), rom->commands.end(), "E 0 29"), rom->commands.end());

  // The ROM gives no reply to E, so Erase has to give up with aErrNotReady instead of waiting
  // forever.
  start({"--mute", "E"});
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
  EXPECT_EQ(isp.Erase(0, 0), aErrNotReady);
  EXPECT_NE(isp.failure().find("Command [E 0 0]: no return code within"), std::string::npos)
      << isp.failure();
  finish();
}

// A ROM synchronised by an earlier run that was cut, with its echo left on or off: a new
// connection (which assumes echo on) reads the replies right either way.
TEST_F(Lpc, EitherEchoStateLeftByAnEarlierRun) {
  for (const char* echo : {"0", "1"}) {
    SCOPED_TRACE(echo);
    // No Sync is made here: the ROM is already synchronised, and Unlock alone must work in either
    // echo state.
    rom = std::make_unique<LpcRom>(std::vector<std::string>{"--left-synced", echo});
    ASSERT_TRUE(rom->started());
    NXPSerialClass fresh;
    ASSERT_EQ(fresh.Connect(rom->port.c_str(), 115200), aErrNone);
    EXPECT_EQ(fresh.Unlock(), aErrNone) << fresh.failure();
    // Afterwards echo must match the state the ROM was left in, not the assumed "on".
    EXPECT_EQ(fresh.echo, echo[0] == '1');
    EXPECT_EQ(fresh.SetEcho(false), aErrNone) << fresh.failure();
    EXPECT_EQ(fresh.GetDeviceID(), aErrNone) << fresh.failure();
    EXPECT_EQ(fresh.device_id[3], 4275878552u);
    const Bytes data = pattern(200, 8);
    EXPECT_EQ(fresh.Write(NXPSerialClass::WRITE_ADDRESS, 200, data.data()), aErrNone);
    fresh.Disconnect();
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(rom->port.c_str(), 115200), aErrNone);
    // Synchronising again with a ROM left with echo off must report echo off.
    EXPECT_EQ(again.Sync(), aErrNone) << again.failure();
    EXPECT_FALSE(again.echo);
    again.Disconnect();
    rom->finish();
  }
}

TEST_F(Lpc, ProgramFlashRefusesCopiesBeyondTheFlash) {
  start();
  const Bytes image = pattern(200, 1);
  // 0x7FF00 + 0x100 = 0x80000, the first address past the 0x80000-byte flash.
  EXPECT_EQ(isp.ProgramFlash(0x7FF00 + 0x100, image.data(), 200), aErrRange);
  finish();
}

TEST_F(Lpc, AlreadySynchronisedRomIsRecognised) {
  start();
  // Again on the same connection, with echo on.
  EXPECT_EQ(isp.Sync(), aErrNone);
  EXPECT_TRUE(isp.echo);
  long part = 0;
  EXPECT_EQ(isp.GetPartNumber(&part), aErrNone);
  // With echo off, through a new connection as a second run would make it.
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  isp.Disconnect();
  NXPSerialClass again;
  ASSERT_EQ(again.Connect(rom->port.c_str(), 115200), aErrNone);
  EXPECT_EQ(again.Sync(), aErrNone);
  EXPECT_FALSE(again.echo);
  EXPECT_EQ(again.GetDeviceID(), aErrNone);
  EXPECT_EQ(again.device_id[0], 305419896u);
  again.Disconnect();
  finish();
}

TEST_F(Lpc, SilentRomIsNoChip) {
  rom = std::make_unique<LpcRom>(std::vector<std::string>{"--silent"});
  ASSERT_TRUE(rom->started());
  ASSERT_EQ(isp.Connect(rom->port.c_str(), 115200), aErrNone);
  EXPECT_NE(isp.Sync(), aErrNone);
  finish();
}

TEST_F(Lpc, WriteResendsTwiceThenGivesUp) {
  // 400 bytes are 9 lines, so one checksum per send. Three checksums are the first send plus two
  // resends.
  start({"--resend", "2"});
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  const Bytes data = pattern(400, 4);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 400, data.data()), aErrNone);
  Bytes back(400);
  ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 400, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  finish();
  EXPECT_EQ(rom->values["write_checksums"], "3");

  start({"--resend", "3"});
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  // The third resend request ends the write with a timeout. The count stays 3, so no fourth send
  // follows.
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 400, data.data()), aErrTimeout);
  finish();
  EXPECT_EQ(rom->values["write_checksums"], "3");
}

// The ROM spoils the checksum of its data twice. The client asks for the data again and still
// returns the ROM's 0xA5 bytes.
TEST_F(Lpc, ReadAsksForResendOnBadChecksumTwiceThenGivesUp) {
  start({"--bad-sum", "2"});
  Bytes back(400);
  EXPECT_EQ(isp.Read(0, 400, back.data()), aErrNone);
  EXPECT_EQ(back, Bytes(400, 0xA5));
  finish();
  EXPECT_EQ(rom->values["read_resends"], "2");

  start({"--bad-sum", "3"});
  EXPECT_EQ(isp.Read(0, 400, back.data()), aErrTimeout);
  finish();
}

TEST_F(Lpc, RomRulesAreReportedAsErrors) {
  start();
  // Erase before unlock, erase and copy without prepare.
  EXPECT_EQ(isp.Prepare(0, 0), aErrNone);
  EXPECT_EQ(isp.Erase(0, 0), aErrParam);
  ASSERT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.Erase(3, 3), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x3000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  // Sector 30 is one past sector 29, the last one the flash has.
  EXPECT_EQ(isp.Prepare(0, 30), aErrParam);
  finish();
}

// Every command answered with an error code by the ROM fails, whatever the echo state.
TEST_F(Lpc, ErrorReplies) {
  unsigned char buffer[256] = {};
  long part = 0;
  unsigned char a = 0, b = 0;
  const struct {
    const char* letter;
    const char* code;
    std::function<aErr(NXPSerialClass&)> op;
  } rows[] = {
      {"U", "10", [](NXPSerialClass& c) { return c.Unlock(); }},
      {"U", "16", [](NXPSerialClass& c) { return c.Unlock(); }},
      {"A", "1", [](NXPSerialClass& c) { return c.SetEcho(false); }},
      {"A", "10", [](NXPSerialClass& c) { return c.SetEcho(false); }},
      {"B", "17", [](NXPSerialClass& c) { return c.SetBaudRate(115200); }},
      {"P", "7", [](NXPSerialClass& c) { return c.Prepare(0, 1); }},
      {"P", "10", [](NXPSerialClass& c) { return c.Prepare(0, 1); }},
      {"E", "9", [](NXPSerialClass& c) { return c.Erase(0, 1); }},
      {"C", "10", [](NXPSerialClass& c) { return c.CopyToFlash(0, 0x10001000, 256); }},
      {"W", "14", [&](NXPSerialClass& c) { return c.Write(0x10001000, 256, buffer); }},
      {"R", "19", [&](NXPSerialClass& c) { return c.Read(0, 256, buffer); }},
      {"N", "10", [](NXPSerialClass& c) { return c.GetDeviceID(); }},
      {"J", "1", [&](NXPSerialClass& c) { return c.GetPartNumber(&part); }},
      {"K", "20", [&](NXPSerialClass& c) { return c.GetBootLoaderVersion(&a, &b); }},
      {"G", "15", [](NXPSerialClass& c) { return c.ExecuteFrom(0); }},
      {"G", "13", [](NXPSerialClass& c) { return c.ExecuteFrom(0); }},
  };
  for (bool echoOff : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.letter) + "=" + r.code + (echoOff ? " echo off" : " echo on"));
      // A new ROM starts with echo on, and the previous row may have turned it off in the shared
      // client.
      isp.echo = true;
      start({"--fail", std::string(r.letter) + "=" + r.code});
      // For A rows the failing SetEcho is the operation itself, so it is not called beforehand.
      if (echoOff && std::string(r.letter) != "A") {
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
      }
      const bool echoBefore = isp.echo;
      // Every error code from the ROM comes back as aErrParam.
      EXPECT_EQ(r.op(isp), aErrParam);
      EXPECT_EQ(isp.echo, echoBefore) << "echo state follows only an accepted switch";
      finish();
    }
  }
}

} // namespace
