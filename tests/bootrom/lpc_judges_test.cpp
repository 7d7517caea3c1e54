// Independent ISP clients, written against real chips, judge the simulated LPC boot ROM: a
// simulator that such a client rejects differs from the chip. They come from Debian packages
// (lpc21isp, lpctools); where one is not installed its test is skipped and says why.
#include "LpcRom.h"
#include "tests/support/RunTool.h"
#include "tests/support/ScratchDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>((i * 2654435761u + seed) >> 11);
  return b;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t word(const Bytes& b, size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | uint32_t(b[offset + 3]) << 24;
}

// The flash holds the image but for word 7 (offset 0x1C), which a client writes so that the
// first eight words sum to zero, and the chip runs it.
void expectImageWithVectorChecksum(const Bytes& flash, const Bytes& image) {
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 28, flash.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 32, image.end(), flash.begin() + 32))
      << "the image, byte for byte, after the vector table's checksum";
  uint32_t sum = 0;
  for (size_t i = 0; i < 32; i += 4)
    sum += word(flash, i);
  EXPECT_EQ(sum, 0u) << "the vector table's checksum";
}

bool installed(const char* path) {
  return access(path, X_OK) == 0;
}

// lpc21isp: synchronises, reads the part id and boot code version, erases the sectors the
// image needs, writes it through RAM, compares each sector after its copy (-verify), and
// starts it with go.
TEST(LpcJudges, Lpc21ispProgramsVerifiesAndStartsAnImage) {
  const char* tool = "/usr/bin/lpc21isp";
  if (!installed(tool)) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp)";
  ScratchDir dir;
  const Bytes image = pattern(5000, 1); // sectors 0 and 1
  writeFile(dir.path() + "/image.bin", image);
  LpcRom rom;
  ASSERT_TRUE(rom.started());
  const ToolResult r = RunTool(
      {tool, "-bin", "-verify", dir.path() + "/image.bin", rom.port, "115200", "14746"}, {}, 120);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("0x26013F37"), std::string::npos) << "knows the part: " << r.out;
  EXPECT_NE(r.out.find("Verified correct"), std::string::npos) << r.out;
  rom.finish();
  expectImageWithVectorChecksum(rom.flash, image);
  EXPECT_EQ(rom.values["go"], "0");
  EXPECT_EQ(rom.values["user_code"], "1");
  for (const char* command : {"U 23130", "J", "K"})
    EXPECT_NE(std::find(rom.commands.begin(), rom.commands.end(), command), rom.commands.end())
        << command;
  EXPECT_TRUE(std::any_of(rom.commands.begin(), rom.commands.end(), [](const std::string& c) {
    return c.rfind("M ", 0) == 0;
  })) << "verified with compare";
}

// lpcprog: the part id, unique id and boot code version; flashing an image (erasing the
// flash, writing, adding the vector checksum); reading the flash back.
class LpcprogJudge : public ::testing::Test {
protected:
  void SetUp() override {
    if (!installed(tool)) GTEST_SKIP() << "lpcprog is not installed (Debian package lpctools)";
    // lpcprog knows parts from a description file, and the installed one lacks this part.
    // Its sector count divides the flash evenly, so the file describes only the first 4 KiB
    // sector of the flash (uniform like the chip's first sixteen); a read-back of the whole
    // flash would also take lpcprog minutes.
    std::ofstream(parts) << "0x26013F37, LPC1768, 0x00000000, 0x1000, 1, 0x04, 0x10000000, "
                            "0x8000, 0x800, 0x800, 1\n";
  }

  // Runs lpcprog against a new ROM started with `rom_args`. lpcprog is left at its default
  // rate of 115200: its -b option sets the speed 0 (hang-up) on the terminal. It reads the
  // ROM's echo of "Synchronized" with one read after a fixed pause and gives up when that
  // read returns part of it, which a busy machine sometimes makes happen at a line's real
  // pace: a run that failed to synchronise is tried again with a fresh ROM, at most thrice.
  ToolResult run(std::unique_ptr<LpcRom>& rom, const std::vector<std::string>& rom_args,
                 const std::vector<std::string>& args) {
    ToolResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (rom) rom->finish();
      rom = std::make_unique<LpcRom>(rom_args);
      if (!rom->started()) break;
      std::vector<std::string> argv = {tool, "-d", rom->port, "-p", parts};
      argv.insert(argv.end(), args.begin(), args.end());
      r = RunTool(argv, {}, 120);
      if ((r.out + r.err).find("Unable to synchronize") == std::string::npos) break;
    }
    return r;
  }

  const char* tool = "/usr/bin/lpcprog";
  ScratchDir dir;
  const std::string parts = dir.path() + "/parts.def";
};

TEST_F(LpcprogJudge, IdentifiesFlashesAndReadsBack) {
  std::unique_ptr<LpcRom> rom;
  ToolResult r = run(rom, {}, {"-c", "id"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Part ID is 0x26013f37"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x12345678 - 0x9abcdef0 - 0x01234567 - 0xfedcba98"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Boot code version is 4.13"), std::string::npos) << r.out;

  const Bytes image = pattern(2048, 2);
  writeFile(dir.path() + "/image.bin", image);
  r = run(rom, {}, {"-c", "flash", dir.path() + "/image.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  rom->finish();
  expectImageWithVectorChecksum(rom->flash, image);
  EXPECT_EQ(rom->values["user_code"], "1");
  ASSERT_FALSE(::testing::Test::HasFailure());

  // A chip whose flash holds what lpcprog wrote: it reads the flash back the same.
  writeFile(dir.path() + "/flash.bin", rom->flash);
  r = run(rom, {"--load", dir.path() + "/flash.bin"}, {"-c", "dump", dir.path() + "/dump.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Bytes dump = readFile(dir.path() + "/dump.bin");
  ASSERT_EQ(dump.size(), 0x1000u);
  rom->finish();
  EXPECT_TRUE(std::equal(dump.begin(), dump.end(), rom->flash.begin()));
}

} // namespace
