/*
 * Checks what the command-line display writes to standard output, what the base display passes on
 * to the recording display, how the log chooses and shapes its lines, and how the result helpers
 * lay out fingerprints, builds and device lists. Terminal output is captured through a raw
 * pseudo-terminal and plain output through a temporary file, both by StdoutRedirect. Tests that
 * change the log's package mask reset it to 0 before and after, because later tests start from it.
 */
#include "app/CLI_Display.h"
#include "app/Log.h"
#include "tests/app/RecordingDisplay.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include "link/aDefs.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Points standard output at a new descriptor for the life of the object, and gives back what
// was written to it.
class StdoutRedirect {
public:
  // On a raw pseudo-terminal (a terminal) or, with `terminal` false, on a temporary file.
  explicit StdoutRedirect(bool terminal) {
    // Buffered output still pending belongs to the old target, so it is flushed before the
    // descriptor changes.
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    if (terminal) {
      // The reader end is where take() collects what was written to standard output.
      EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
      struct termios raw;
      tcgetattr(writer, &raw);
      // Raw mode turns off output processing, so a written "\n" arrives unchanged instead of as
      // "\r\n", and the expected strings can be compared byte for byte.
      cfmakeraw(&raw);
      tcsetattr(writer, TCSANOW, &raw);
    } else {
      file = tmpfile();
      // A separate descriptor lets the destructor close writer without closing the FILE's own
      // descriptor, which fclose releases.
      writer = dup(fileno(file));
    }
    // From here on, each write to STDOUT_FILENO, including printf output once it is flushed, goes
    // to writer.
    dup2(writer, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    // Standard output is flushed and restored before writer is closed, so no late bytes are lost
    // and stdout never points at a closed descriptor.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(writer);
    if (reader >= 0) close(reader);
    if (file != nullptr) fclose(file);
  }

  // Returns what was written so far. For a file, this is everything from its start. For a
  // terminal, it is whatever the reader can get before 100 ms pass with nothing arriving.
  std::string take() {
    fflush(stdout);
    std::string text;
    char buffer[4096];
    if (file != nullptr) {
      // writer shares this file offset, so after the read the offset sits at the end and later
      // writes append.
      rewind(file);
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, n);
      return text;
    }
    struct pollfd ready = {reader, POLLIN, 0};
    // A terminal never reports an end, so reading stops once poll times out with nothing ready.
    while (poll(&ready, 1, 100) == 1) {
      ssize_t n = read(reader, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

private:
  int saved = -1;
  // reader stays -1 and file stays null for the mode not chosen, and the destructor relies on
  // this.
  int reader = -1;
  int writer = -1;
  FILE* file = nullptr;
};

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// Without a label, the bar has 69 characters between its brackets, for example 34 '=', '>' and 34
// spaces at 0.5. The label " (abcde) " takes 9 of them, which leaves 60.
TEST(Progress, BarOnATerminal) {
  CLI_Display display;
  std::string long_label(200, 'L');
  struct {
    double fraction;
    const char* label;
    std::string expected;
  } table[] = {
      {0.5, nullptr, "\r[" + repeat('=', 34) + ">" + repeat(' ', 34) + "] ( 50% ) "},
      {0.0, "abcde", "\r (abcde) [>" + repeat(' ', 59) + "] (  0% ) "},
      {0.999, nullptr, "\r[" + repeat('=', 68) + ">] ( 99% ) "},
      {1.0, nullptr, "\r[" + repeat('=', 69) + "> ] (100% ) "},
      // Outside 0 to 1, the bar stops at its ends.
      {7.5, nullptr, "\r[" + repeat('=', 69) + "> ] (100% ) "},
      {-2.0, nullptr, "\r[>" + repeat(' ', 68) + "] (  0% ) "},
      {NAN, nullptr, "\r[>" + repeat(' ', 68) + "] (  0% ) "},
      // A long label is cut so that a bar of one character remains.
      {0.5, long_label.c_str(), "\r (" + repeat('L', 64) + ") [>] ( 50% ) "},
      {1.0, long_label.c_str(), "\r (" + repeat('L', 64) + ") [=> ] (100% ) "},
  };
  // Each case gets a fresh terminal, so take() returns only that one call's output.
  for (const auto& c : table) {
    SCOPED_TRACE(c.fraction);
    StdoutRedirect terminal(true);
    display.update_progress(c.fraction, c.label);
    EXPECT_EQ(terminal.take(), c.expected);
  }

  StdoutRedirect terminal(true);
  display.display_progress(true);
  EXPECT_EQ(terminal.take(), "");
  display.display_progress(false);
  // Only turning progress off writes anything: a line of 88 spaces between carriage returns that
  // blanks the bar.
  EXPECT_EQ(terminal.take(), "\r" + repeat(' ', 88) + "\r");
}

// The progress of a fleet update: on a terminal one line per module, drawn again in place
// (back up as many lines as the board has); elsewhere each module's lines after its serial
// number.
TEST(Progress, FleetBoardOnATerminalAndLinesElsewhere) {
  // Module 0 shows its stage and 0.456 rounded to 46%. Module 1 has no stage, so it shows as
  // waiting at 0%.
  std::vector<FleetModule> modules(2);
  modules[0].device.spec.serial_num = 0x11000001;
  modules[0].device.model_name = "TS-USBC";
  modules[0].stage = "firmware";
  modules[0].fraction = 0.456;
  modules[1].device.spec.serial_num = 0x11000002;
  modules[1].device.model_name = "TS-IO4";
  const std::vector<FleetLine> lines = {{1, false, "Transferring loader to device"},
                                        {0, false, "Starting Load on Device"}};
  const std::string board = "\r\033[2K    11000001  TS-USBC      firmware    46%\n"
                            "\r\033[2K    11000002  TS-IO4       waiting      0%\n";
  {
    CLI_Display display;
    StdoutRedirect terminal(true);
    display.fleet_progress(modules, lines);
    EXPECT_EQ(terminal.take(), board);
    display.fleet_progress(modules, {});
    // On a redraw, the cursor first moves up two lines (ESC[2A), one per module, so the board
    // overwrites itself.
    EXPECT_EQ(terminal.take(), "\r\033[2A" + board);
  }
  CLI_Display display;
  StdoutRedirect file(false);
  // The first field of a FleetLine selects the module by index, so {1, ...} is printed after
  // 11000002.
  display.fleet_progress(modules, lines);
  EXPECT_EQ(file.take(), "11000002: Transferring loader to device\n"
                         "11000001: Starting Load on Device\n");
}

TEST(Progress, SpinnerOnATerminal) {
  CLI_Display display;
  StdoutRedirect terminal(true);
  // The frame counter is shared; turn until the widest frame, then follow a whole cycle.
  const std::string widest = "\r .....      \r";
  // Turns until the widest frame appears, at most 8, so the following checks start at a known
  // point of the cycle.
  int turns = 0;
  for (; turns < 8; ++turns) {
    display.update_spinner(true, nullptr);
    if (terminal.take() == widest) break;
  }
  ASSERT_LT(turns, 8);
  // A full cycle is 8 frames, shrinking from five dots to one and growing back.
  for (const char* frame : {"....", "...", "..", ".", "..", "...", "....", "....."}) {
    display.update_spinner(true, nullptr);
    EXPECT_EQ(terminal.take(), std::string("\r ") + frame + "      \r");
  }
  display.update_spinner(true, "Downloading");
  EXPECT_EQ(terminal.take(), "\r (Downloading) ....      \r");
  display.update_spinner(false, "Downloading");
  EXPECT_EQ(terminal.take(), "\r" + repeat(' ', 88) + "\r");
}

// When the output is not a terminal, the progress and spinner calls write nothing, and only the
// message line reaches the file.
TEST(Progress, AbsentWhenOutputIsAFile) {
  CLI_Display display;
  StdoutRedirect file(false);
  display.display_progress(true);
  display.update_progress(0.5, "x");
  display.update_spinner(true, "x");
  display.update_spinner(false, nullptr);
  display.display_progress(false);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "line %d", 1);
  EXPECT_EQ(file.take(), "line 1\n");
}

TEST(Display, MessagesAreRoutedCutAndMuted) {
  RecordingDisplay display;
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "info %u", 1u);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %s", "two");
  EXPECT_EQ(display.infos, std::vector<std::string>{"info 1"});
  EXPECT_EQ(display.errors, std::vector<std::string>{"error two"});

  std::string long_text(3000, 'x');
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", long_text.c_str());
  // A message longer than the limit is cut to 2047 characters, not dropped.
  EXPECT_EQ(display.infos.back(), std::string(2047, 'x'));

  // Muting holds back messages only. The spinner call made while muted still reaches the display,
  // so spinner_calls becomes 1.
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden");
  display.update_spinner(true, nullptr);
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "shown");
  EXPECT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.infos.back(), "shown");
  EXPECT_EQ(display.spinner_calls, 1);
}

TEST(Log, PackagesSelectLines) {
  struct {
    unsigned active;
    unsigned package;
    bool written;
  } table[] = {
      {DEBUG_APP, DEBUG_ServerComm, false},
      {DEBUG_APP, 0, true},
      {0, 0, true},
      {0, DEBUG_Updater, false},
      {DEBUG_ServerComm, DEBUG_ServerComm, true},
      {DEBUG_Updater | DEBUG_APP, DEBUG_APP, true},
      {0x10, DEBUG_Network, false},
      {0xFFFFFFFF, DEBUG_iMXSerial, true},
      {DEBUG_Updater, DEBUG_Updater | DEBUG_APP, true},
  };
  LogCapture capture;
  for (const auto& c : table) {
    SCOPED_TRACE(c.package);
    // Each case starts from an empty mask, because ActivatePackage adds bits to what is already
    // set.
    Log::package_bitmask = 0;
    Log::ActivatePackage(c.active);
    Log::log(c.package, "line %d\n", 7);
    // Per the table, a line is written when its package is 0 or shares a bit with the active mask.
    EXPECT_EQ(capture.take(), c.written ? "line 7\n" : "");
  }

  Log::package_bitmask = 0;
  Log::ActivatePackage(DEBUG_APP | DEBUG_Updater);
  // Deactivating clears only the given bits, so DEBUG_Updater stays active.
  Log::DeactivatePackage(DEBUG_APP);
  Log::log(DEBUG_APP, "off");
  Log::log(DEBUG_Updater, "on");
  EXPECT_EQ(capture.take(), "on");

  std::string long_text(3000, 'y');
  Log::log(0, "%s", long_text.c_str());
  // The log cuts long lines to 2047 characters, the same limit as messages.
  EXPECT_EQ(capture.take(), std::string(2047, 'y'));
}

TEST(Log, TimeStampGoesWithItsLine) {
  LogCapture capture;
  Log::timestamped = true;
  Log::log(0, "a longer line\n");
  std::string line = capture.take();
  // "YYYY:MM:DD:HH:MM:SS | a longer line\n"
  ASSERT_EQ(line.size(), 19 + 3 + 14u) << line;
  EXPECT_EQ(line.substr(19), " | a longer line\n");
  EXPECT_EQ(line[4], ':');
  // Short formats get no stamp.
  Log::log(0, "short\n");
  EXPECT_EQ(capture.take(), "short\n");
}

// Without a stream the log writes nowhere: not to the standard streams in its place either,
// whatever the package.
TEST(Log, NoStreamWritesNothing) {
  fflush(stdout);
  fflush(stderr);
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  // Both standard streams are sent to one temporary file, so a write to either one shows up as a
  // nonzero size.
  int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  dup2(fileno(sink), STDERR_FILENO);

  Log::SetOutput(nullptr);
  Log::ActivatePackage(0xFFFFFFFF);
  Log::log(0, "nowhere %d\n", 1);
  Log::log(DEBUG_Updater, "nowhere %s\n", "either");
  fflush(stdout);
  fflush(stderr);

  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  Log::package_bitmask = 0;
  // A file size of 0 at the end shows that neither stream received a byte.
  EXPECT_EQ(lseek(fileno(sink), 0, SEEK_END), 0);
  fclose(sink);

  // The same lines reach a stream once there is one.
  LogCapture capture;
  Log::log(0, "somewhere %d\n", 1);
  EXPECT_EQ(capture.take(), "somewhere 1\n");
}

TEST(ResultDisplays, Lines) {
  RecordingDisplay display;
  Fingerprint fingerprint;
  // words[2] is left unset and is expected to print as 00000000. Each word is printed as eight
  // uppercase hexadecimal digits.
  fingerprint.words[0] = 0x1;
  fingerprint.words[1] = 0xABCDEF01;
  fingerprint.words[3] = 0xFFFFFFFF;
  _display_fingerprint(display, fingerprint);
  // The text contains "%s" and still comes out verbatim, so it is not used as a format.
  _display_jwt(display, "a.b.c %s");
  std::map<std::string, std::string> none;
  _display_builds(display, none, 0x40F5849A);
  std::vector<std::string> expected = {"[ 00000001 ABCDEF01 00000000 FFFFFFFF ]", "a.b.c %s",
                                       "No builds found for device [40F5849A]"};
  EXPECT_EQ(display.infos, expected);
}

TEST(ResultDisplays, BuildList) {
  RecordingDisplay display;
  std::map<std::string, std::string> builds = {{"100", "2.1.0"},
                                               {"99528558", "2.12.2"},
                                               {"1234567890123456789", "2.3.4"},
                                               {"7", "12.200.300000000"}};
  _display_builds(display, builds, 0xDEADDEAD);
  // Each column is padded or cut to 15 characters, for example "123456789012345" and
  // "12.200.30000000". Rows are ordered by version, highest first: 12.200 before 2.12.2 before
  // 2.3.4 before 2.1.0.
  std::vector<std::string> expected = {
      "Build List for device [DEADDEAD]:\n", "Build          \tVersion        ",
      "7              \t12.200.30000000",    "99528558       \t2.12.2         ",
      "123456789012345\t2.3.4          ",    "100            \t2.1.0          ",
  };
  EXPECT_EQ(display.infos, expected);
}

// Returns a healthy entry with fixed version, build, module, router and name, so only the type,
// serial and error differ between rows.
DeviceInfo device(linkType type, uint32_t serial, int error = 0) {
  DeviceInfo info;
  info.spec.type = type;
  info.spec.serial_num = serial;
  info.spec.module = 2;
  info.spec.router = 0x1A;
  info.spec.model = 0;
  info.version_major = 2;
  info.version_minor = 12;
  info.version_patch = 2;
  info.build = 99528558;
  info.name = "bench";
  info.error = error;
  return info;
}

TEST(ResultDisplays, DeviceList) {
  std::vector<DeviceInfo> devices = {device(1, 0x40F5849A), device(1, 0x2181F0EE, 25),
                                     device(2, 0xD272031D, 25)};
  const uint8_t ip[4] = {192, 168, 255, 7};
  memcpy(&devices[2].spec.t.ip.ip_address, ip, 4);
  std::string model = aDefs_GetModelName(0);

  RecordingDisplay usb;
  // A list type of 1 titles the list "(USB)". Its header has no IP column, yet the TCP/IP entry
  // (type 2) still shows its address at the end of its row.
  _display_device_list(usb, devices, 1);
  char line[512];
  std::vector<std::string> expected = {
      "Discovered Devices: (USB)",
      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"};
  snprintf(line, sizeof(line),
           "    40F5849A  02       1A      %-12s   2.12.2 (  99528558)         bench",
           model.c_str());
  expected.push_back(line);
  // Error 25 is worded by transport: a USB entry suggests another connection, and a TCP/IP entry
  // says it could not be read.
  expected.push_back("    2181F0EE  [Error (25): Is someone else connected to this device?]");
  // A TCP/IP module that could not be read shows its error, not the values of a healthy one.
  expected.push_back("    D272031D  [Error (25): Could not read this device]  [192.168.255.7]");
  EXPECT_EQ(usb.infos, expected);

  // A TCP/IP module read whole shows its version, build, address and name.
  devices[2].error = 0;
  RecordingDisplay tcp;
  _display_device_list(tcp, devices, 2);
  snprintf(
      line, sizeof(line),
      "    D272031D  02       1A      %-12s   2.12.2 (  99528558)        [192.168.255.7]    bench",
      model.c_str());
  ASSERT_EQ(tcp.infos.size(), 5u);
  // Index 4 is the third device, after the title and header rows.
  EXPECT_EQ(tcp.infos[4], line);

  RecordingDisplay unknown;
  std::vector<DeviceInfo> empty;
  _display_device_list(unknown, empty, 0);
  // infos[0] and [1] come from the empty list. The second call starts again at [2], and its
  // header, at [3], has an IP column.
  _display_device_list(unknown, devices, 0);
  EXPECT_EQ(unknown.infos[0], "Discovered Devices: (Unknown)");
  EXPECT_EQ(unknown.infos[1], "    No devices found.");
  EXPECT_EQ(unknown.infos[3], "    Device    Module   Router  Model          Firmware Version "
                              "(Build)   [IP address]       Device Name");
}

// An entry whose module reported another serial number than discovery gave is shown as a
// mismatch naming the module that answers there, on either transport.
TEST(ResultDisplays, DeviceListShowsASerialNumberMismatch) {
  std::vector<DeviceInfo> devices = {device(1, 0x7B000001, 3), device(2, 0x7B000003, 3)};
  const uint8_t ip[4] = {10, 77, 0, 2};
  memcpy(&devices[1].spec.t.ip.ip_address, ip, 4);
  for (DeviceInfo& entry : devices) {
    // The mismatch text names reported_serial, not the serial the entry was listed under.
    entry.serial_mismatch = true;
    entry.reported_serial = 0x7B000002;
  }
  RecordingDisplay shown;
  _display_device_list(shown, devices, 1);
  ASSERT_EQ(shown.infos.size(), 4u);
  EXPECT_EQ(shown.infos[2],
            "    7B000001  [Error (3): Serial number mismatch, module 7B000002 answers here]");
  EXPECT_EQ(shown.infos[3], "    7B000003  [Error (3): Serial number mismatch, module 7B000002 "
                            "answers here]  [10.77.0.2]");
}

} // namespace
