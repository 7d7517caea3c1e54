// Writing a 256 KiB image through the LPC boot ROM at 115200 bit/s. The simulated ROM
// (peers/lpc_rom.py) passes bytes in both directions no faster than the line would, so the
// figure compares the client's dialogue with what the line allows for uuencoded data: 45
// bytes travel as a 61-character line plus its line end, ten bits a character. That limit is
// also measured in the same run, from a simulated line that streams uuencoded lines at the
// same rate with no dialogue at all (what this machine's pacing really gives).
//
// Prints the rate of the data writes alone and of the whole flash programming (RAM writes,
// prepares and copies; the flash's own programming time included), each against the line's
// limit. Goal: at least 0.9.
#include "bench/BenchSupport.h"
#include "bootrom/NXPSerial.h"
#include "link/unix_streamserial.h"
#include "link/unix_time.h"
#include "tests/support/PeerProcess.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBaud = 115200;
constexpr unsigned kImage = 256 * 1024;

double lineLimit() {
  const double charsPerSecond = kBaud / 10.0;
  return charsPerSecond * NXPSerialClass::MAX_BYTES_PER_LINE / (61.0 + 2.0);
}

// Characters the ISP dialogue puts on the line, one direction after the other, to write
// `count` bytes to RAM: the command and its return code, the data lines, and per group of 20
// lines the checksum and its "OK".
double writeDialogueChars(const unsigned char* data, unsigned count) {
  char text[96];
  double chars =
      std::snprintf(text, sizeof text, "W %d %d\r\n", NXPSerialClass::WRITE_ADDRESS, count) + 3;
  unsigned lines = 0, groupStart = 0;
  for (unsigned sent = 0; sent < count;) {
    const unsigned n = NXPSerialClass::uuencode(text, data + sent, count - sent);
    chars += std::strlen(text) + 2;
    sent += n;
    if (++lines < NXPSerialClass::LINES_PER_CHECKSUM && sent < count) continue;
    chars += std::snprintf(text, sizeof text, "%u\r\n",
                           NXPSerialClass::sum(data + groupStart, sent - groupStart)) +
             4;
    lines = 0;
    groupStart = sent;
  }
  return chars;
}

bool check(aErr err, const char* what) {
  if (err == aErrNone) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, aError_GetErrorText(err));
  return false;
}

// Data bytes per second that a simulated line streaming uuencoded 45-byte lines delivers.
double measuredLineLimit() {
  char line[96];
  unsigned char data[NXPSerialClass::MAX_BYTES_PER_LINE];
  for (unsigned i = 0; i < sizeof data; ++i)
    data[i] = static_cast<unsigned char>(i * 37);
  NXPSerialClass::uuencode(line, data, sizeof data);
  PeerProcess stream({"/usr/bin/python3", SOURCE_DIR "/peers/lpc_rom.py", "--chatter",
                      std::string(line) + "\\r\\n"});
  const std::string port = stream.readTrimmedLine();
  aStreamRef s = nullptr;
  if (port.empty() || aStream_CreateSerial(port.c_str(), 6, 0, 0, 0, &s) != aErrNone) return 0;
  char c = 0;
  size_t chars = 0;
  uint64_t first = 0;
  const uint64_t end = aTime_GetMSTicks() + 4000;
  while (aTime_GetMSTicks() < end) {
    if (aStream_Read(s, &c, 1) != aErrNone) {
      aTime_MSSleep(1);
      continue;
    }
    if (first == 0)
      first = aTime_GetMSTicks(); // from the first byte on, the line is busy
    else
      ++chars;
  }
  const double seconds = (aTime_GetMSTicks() - first) / 1000.0;
  aStream_Destroy(&s);
  return chars / seconds * NXPSerialClass::MAX_BYTES_PER_LINE / (std::strlen(line) + 2.0);
}

} // namespace

int main() {
  PeerProcess rom({"/usr/bin/python3", SOURCE_DIR "/peers/lpc_rom.py"});
  const std::string port = bench::romPort(rom);
  if (port.empty()) return 1;
  std::vector<unsigned char> image = bench::romImage(kImage);

  NXPSerialClass isp;
  if (!check(isp.Connect(port.c_str(), kBaud), "Connect") || !check(isp.Sync(), "Sync") ||
      !check(isp.Unlock(), "Unlock") || !check(isp.Prepare(0, 29), "Prepare") ||
      !check(isp.Erase(0, 29), "Erase") || !check(isp.SetEcho(false), "SetEcho"))
    return 1;

  // Data writes alone: 16 staging buffers of 4096 bytes.
  uint64_t start = aTime_GetMSTicks();
  for (unsigned offset = 0; offset < kImage; offset += NXPSerialClass::MAX_COPY)
    if (!check(isp.Write(NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::MAX_COPY,
                         image.data() + offset),
               "Write"))
      return 1;
  const double writeSeconds = (aTime_GetMSTicks() - start) / 1000.0;

  // The whole programming of the flash.
  start = aTime_GetMSTicks();
  if (!check(isp.ProgramFlash(0, image.data(), kImage), "ProgramFlash")) return 1;
  const double programSeconds = (aTime_GetMSTicks() - start) / 1000.0;
  isp.Disconnect();

  // What the dialogue itself allows: every character it needs, at ten bits each.
  double writeChars = 0, programChars = 0;
  for (unsigned offset = 0; offset < kImage; offset += NXPSerialClass::MAX_COPY) {
    const double w = writeDialogueChars(image.data() + offset, NXPSerialClass::MAX_COPY);
    char text[96];
    const unsigned sector = NXPSerialClass::SectorFromAddress(offset);
    writeChars += w;
    programChars += w + std::snprintf(text, sizeof text, "P %u %u\r\n", sector, sector) + 3 +
                    std::snprintf(text, sizeof text, "C %u %d %u\r\n", offset,
                                  NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::MAX_COPY) +
                    3;
  }
  const double writeCeiling = kImage / (writeChars * 10.0 / kBaud);
  const double programCeiling = kImage / (programChars * 10.0 / kBaud);

  const double limit = lineLimit();
  const double measured = measuredLineLimit();
  const double writeRate = kImage / writeSeconds;
  const double programRate = kImage / programSeconds;
  std::printf("LPC ISP, %u bytes at %u bit/s; line limit for uuencoded data %.0f bytes/s, "
              "measured on the simulated line %.0f bytes/s\n",
              kImage, kBaud, limit, measured);
  if (measured > 0)
    std::printf("  flash programming against the measured limit: %.3f (goal 0.9)\n",
                kImage / programSeconds / measured);
  std::printf("  RAM writes:        %.2f s  %.0f bytes/s  %.3f of the limit; the dialogue's "
              "own ceiling %.0f bytes/s (%.3f), reached to %.3f\n",
              writeSeconds, writeRate, writeRate / limit, writeCeiling, writeCeiling / limit,
              writeRate / writeCeiling);
  std::printf("  flash programming: %.2f s  %.0f bytes/s  %.3f of the limit (goal 0.9); the "
              "dialogue's own ceiling %.0f bytes/s (%.3f), reached to %.3f\n",
              programSeconds, programRate, programRate / limit, programCeiling,
              programCeiling / limit, programRate / programCeiling);
  return 0;
}
