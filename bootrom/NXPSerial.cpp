/*
 * Drives a chip's serial boot ROM over a byte stream, from opening the port and the "?" /
 * "Synchronized" handshake to text commands, uuencoded RAM transfers and flash programming. Every
 * command goes through _command, which writes the text and then reads reply lines through GetLine
 * until a return code arrives, all within one deadline built from the line's bit time and the
 * ROM's expected work. GetEcho, GetLine and Response each feed received bytes one at a time to an
 * IspReplyReader through sPump, so nothing after a reply is consumed early. Shared state is the
 * stream, baud_rate, the echo flag, which must match whether the ROM echoes, and last_failure, the
 * text of the latest failure. Connect must come first and Sync before any command; ProgramFlash
 * chains Write, Prepare and CopyToFlash for each piece.
 */
#include "bootrom/NXPSerial.h"

#include "app/Log.h"
#include "bootrom/IspReplyReader.h"
#include "link/unix_streamserial.h"
#include "link/unix_time.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The position of each entry is the return code it names; the entry at MAX_ERROR serves every code
// outside the table, as GetErrorText shows.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

// Kept in ascending order: Connect takes the first rate not below the one asked for and passes
// that rate's index, not the rate, to aStream_CreateSerial.
constexpr unsigned sBAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// The time a ROM may take to start an answer beyond the line's own time: generous, since the
// far side may be a busy machine as well as a chip.
constexpr unsigned sREPLY_MS = 1000;
// The most of a trace kept for the log.
constexpr size_t sTRACE_LIMIT = 512;
// Room for one reply line while _command looks for a return code among echoes and stray lines.
constexpr unsigned sRETURN_LINE = 1024;
// Time allowed for the flash's work: erasing a 4 KiB sector, a 32 KiB one, programming 256
// bytes. Well above what the chips need, so that only a chip that stopped runs out of it.
constexpr unsigned sERASE_SMALL_MS = 400;
constexpr unsigned sERASE_LARGE_MS = 1600;
constexpr unsigned sPROGRAM_256_MS = 25;

// Sectors 0 to 15 are 4 KiB each from address 0, and later ones are 32 KiB from 0x10000. For
// example, sector 17 starts at 0x10000 + 0x8000 = 0x18000, and sector 29 ends at 0x80000, the end
// of the table.
NXPSerialClass::Sector sSector(unsigned n) {
  if (n < 16) return {n * 0x1000u, 0x1000u, n};
  return {0x10000u + (n - 16) * 0x8000u, 0x8000u, n};
}

// Hex bytes separated by blanks.
std::string sHex(const char* data, size_t n) {
  std::string out;
  char b[8];
  for (size_t i = 0; i < n; ++i) {
    // Only bytes after the first get a leading blank, and " FF" plus its NUL fits the 8-byte
    // buffer.
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

// The text with line ends shown as escapes and other unprintable characters as blanks.
std::string sShown(const char* data, size_t n, bool escapes) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (escapes && c == '\r')
      out += "\\r";
    else if (escapes && c == '\n')
      out += "\\n";
    else
      out += std::isprint(c) ? static_cast<char>(c) : ' ';
  }
  return out;
}

// Reads one byte; aErrNotReady when none is there now.
aErr sGet(aStreamRef stream, char* byte) {
  return aStream_Read(stream, byte, 1);
}

// Copies the text into the caller's buffer, which has room for it and its NUL; returns its
// length.
unsigned long sCopy(const std::string& text, char* buffer) {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return text.size();
}

// The little-endian word at `p`.
uint32_t sWord(const unsigned char* p) {
  // The top byte is widened before the shift, because shifting a byte of 0x80 or more left by 24
  // as an int would overflow. For example, bytes 78 56 34 12 give 0x12345678.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A point in time `ms` from now.
struct Deadline {
  // ms is kept only so that failure messages can report the budget that was used.
  explicit Deadline(unsigned ms) : end(aTime_GetMSTicks() + ms), ms(ms) {}
  bool passed() const { return aTime_GetMSTicks() >= end; }
  unsigned left() const {
    const uint64_t now = aTime_GetMSTicks();
    // Clamps to 0 instead of wrapping, so _command can hand the rest of one deadline to each
    // GetLine it calls.
    return now >= end ? 0 : static_cast<unsigned>(end - now);
  }
  uint64_t end;
  unsigned ms;
};

// Feeds `reader` from the stream until the reply is complete (aErrNone), the reader gives up
// on a line that keeps talking (aErrOverrun), the deadline passes (aErrNotReady) or the
// stream fails. One byte is read at a time, so that what follows the reply stays in the
// stream for the next read. `on_byte` sees what the reader did with each byte, `on_idle`
// each read that found nothing.
template <class OnByte, class OnIdle>
aErr sPump(aStreamRef stream, IspReplyReader& reader, const Deadline& deadline, OnByte on_byte,
           OnIdle on_idle) {
  // Reused across bytes and cleared before each feed, so each callback sees only the events of the
  // current byte.
  std::vector<IspReplyReader::Event> events;
  while (!reader.finished()) {
    char c = 0;
    const aErr err = sGet(stream, &c);
    if (err == aErrNotReady) {
      // The deadline is checked only when no byte is ready. A line that keeps delivering bytes is
      // stopped by the reader's own limit, not by time.
      if (deadline.passed()) return err;
      on_idle();
      // A 1 ms nap between empty reads keeps the wait from spinning.
      aTime_MSSleep(1);
      continue;
    }
    if (err != aErrNone) return err;
    events.clear();
    reader.feed(&c, 1, &events);
    for (const IspReplyReader::Event& e : events)
      on_byte(e);
  }
  // Finished without being Complete means the reader gave up on stray input.
  return reader.status() == IspReplyReader::Status::Complete ? aErrNone : aErrOverrun;
}

// Appends to a trace, up to its limit.
void sTrace(std::string& trace, const char* text) {
  // Text is added while the trace is under the limit. A trace that lands exactly on the limit gets
  // "..." once, and after that it is past the limit and stays unchanged.
  if (trace.size() < sTRACE_LIMIT)
    trace += text;
  else if (trace.size() == sTRACE_LIMIT)
    trace += "...";
}

// The line without its trailing line end and blanks.
std::string sTrimmed(const char* line) {
  std::string s = line ? line : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start])))
    ++start;
  // Leading blanks are dropped as well as trailing ones, and a null line becomes empty.
  return s.substr(start);
}

} // namespace

// The last entry, with size 0 and number 30, ends the table. SectorFromAddress stops at it and
// returns 30 for addresses outside flash, which ProgramFlash then refuses.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    sSector(0),           sSector(1),  sSector(2),  sSector(3),  sSector(4),  sSector(5),
    sSector(6),           sSector(7),  sSector(8),  sSector(9),  sSector(10), sSector(11),
    sSector(12),          sSector(13), sSector(14), sSector(15), sSector(16), sSector(17),
    sSector(18),          sSector(19), sSector(20), sSector(21), sSector(22), sSector(23),
    sSector(24),          sSector(25), sSector(26), sSector(27), sSector(28), sSector(29),
    {0xFFFFFFFFu, 0, 30},
};

// Closes any open stream so that the handle is not left behind.
NXPSerialClass::~NXPSerialClass() {
  Disconnect();
}

aErr NXPSerialClass::Connect(const char* port, unsigned baud) {
  // A second Connect first drops the old stream.
  Disconnect();
  if (port == nullptr) return aErrParam;
  // Rates above the table's top fall back to index 2, which is 9600. Otherwise the loop stops at
  // the first rate not below baud: 10000 gives 19200, and 0 gives 2400.
  unsigned index = 2;
  if (baud <= sBAUD_RATES[7]) {
    index = 0;
    while (sBAUD_RATES[index] < baud)
      ++index;
  }
  baud_rate = sBAUD_RATES[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
           baud_rate);
  const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream);
  if (err != aErrNone) {
    // Cleared so that every later call reports aErrConnection instead of using a half-made stream.
    stream = nullptr;
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    return err;
  }
  // The name is truncated to fit port_name.
  if (std::strcmp(port, port_name) != 0) std::snprintf(port_name, sizeof port_name, "%s", port);
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  // Does nothing but clear the handle when no stream is open.
  if (stream != nullptr) aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

// The message is built in a local buffer before last_failure is replaced, so a caller may pass
// last_failure.c_str() as an argument to nest the inner failure. The error is returned unchanged,
// which lets callers write "return _fail(...)".
aErr NXPSerialClass::_fail(aErr err, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  last_failure = text;
  Log::log(DEBUG_NXPSerial, "%s [%s]\n", text, aError_GetErrorText(err));
  return err;
}

// Counts 10 bit times per character and rounds up to whole milliseconds, using 9600 when no rate
// is set. For example, 100 characters at 9600 baud give (1,000,000 + 9599) / 9600 = 105 ms.
unsigned NXPSerialClass::LineMS(unsigned long n) const {
  const unsigned long long baud = baud_rate ? baud_rate : 9600;
  return static_cast<unsigned>((n * 10ull * 1000ull + baud - 1) / baud);
}

// Sums a time per sector according to its size, and sector numbers of 30 or more add nothing. For
// example, sectors 14 to 17 give 400 + 400 + 1600 + 1600 = 4000 ms.
unsigned NXPSerialClass::EraseMS(unsigned first, unsigned last) {
  unsigned ms = 0;
  for (unsigned n = first; n <= last && n < 30; ++n)
    ms += NXP_LPC17XX_sectors[n].size > 0x1000 ? sERASE_LARGE_MS : sERASE_SMALL_MS;
  return ms;
}

// Counts whole 256-byte pages, rounding up: 1024 bytes give 4 × 25 = 100 ms, and 300 bytes give 50
// ms.
unsigned NXPSerialClass::CopyMS(unsigned count) {
  return (count + 255) / 256 * sPROGRAM_256_MS;
}

aErr NXPSerialClass::Send(const char* text, bool wait_echo) {
  if (stream == nullptr) return aErrConnection;
  const size_t n = std::strlen(text);
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(text, n).c_str(),
           sShown(text, n, true).c_str());
  aErr err = aStream_Write(stream, text, n);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  // The last character is left out of the echo that is awaited, which for a line ending in "\r\n"
  // is the "\n". Single characters such as "?" are never awaited.
  if (wait_echo && n > 1) {
    unsigned long got = 0;
    err = GetEcho(text, n - 1, &got);
  }
  return err;
}

aErr NXPSerialClass::SendCommand(const char* command, int wait_ms) {
  if (stream == nullptr) return aErrConnection;
  const size_t n = std::strlen(command);
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(command, n).c_str(),
           sShown(command, n, false).c_str());
  const aErr err = aStream_Write(stream, command, n);
  // _command passes 0, so only callers that want a fixed pause sleep here, and the pause happens
  // even when the write failed.
  if (wait_ms > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", wait_ms);
    aTime_MSSleep(static_cast<unsigned long>(wait_ms));
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error SendCommand() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
  }
  return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, unsigned long n, unsigned long* count) {
  *count = 0;
  if (stream == nullptr) return aErrConnection;
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %lu, ...)\n", sHex(expected, n).c_str(), n);
  // Allows the reply time plus twice the line time of the echo. For example, 13 characters at
  // 115200 baud give 1000 + 2 × 2 = 1004 ms.
  const Deadline deadline(sREPLY_MS + 2 * LineMS(n));
  std::string trace = "recv Echo:[";
  IspReplyReader reader;
  reader.echo(expected, n);
  const aErr err = sPump(
      stream, reader, deadline,
      [&trace](const IspReplyReader::Event& e) {
        // Events on which the reader gave up are left out of the trace. Other bytes show as hex,
        // and mismatches show as "got!=expected".
        if (e.gave_up) return;
        char b[32];
        if (e.kind == IspReplyReader::Event::Kind::Matched)
          std::snprintf(b, sizeof b, " %02X", static_cast<unsigned char>(e.byte));
        else
          std::snprintf(b, sizeof b, " %02X!=%02X", static_cast<unsigned char>(e.byte),
                        static_cast<unsigned char>(e.expected));
        sTrace(trace, b);
      },
      [&trace] { sTrace(trace, "."); });
  *count = reader.matched();
  Log::log(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
  const std::string shown = sShown(expected, n, true);
  // Overrun means other characters arrived where the echo should be, and NotReady means the time
  // ran out with *count characters matched.
  if (err == aErrOverrun)
    return _fail(err, "Echo of [%s]: %zu other characters arrived instead", shown.c_str(),
                 reader.stray());
  if (err == aErrNotReady)
    return _fail(err, "Echo of [%s]: %lu of %lu characters within %u ms", shown.c_str(), *count, n,
                 deadline.ms);
  if (err != aErrNone) return _fail(err, "Echo of [%s]: the line failed", shown.c_str());
  return aErrNone;
}

aErr NXPSerialClass::GetLine(char* buffer, unsigned long size, unsigned long* count,
                             unsigned int budget_ms) {
  *count = 0;
  // A size of 0 is refused before buffer[0] is written. After that, the buffer holds at least an
  // empty string on every return.
  if (size == 0) return aErrParam;
  buffer[0] = 0;
  if (stream == nullptr) return aErrConnection;
  const Deadline deadline(budget_ms);
  IspReplyReader reader;
  // The reader is limited to size - 1 so that sCopy has room for the NUL.
  reader.line(size - 1);
  std::string dots;
  const aErr err = sPump(
      stream, reader, deadline,
      [&dots](const IspReplyReader::Event& e) {
        // In the log, "," marks each byte the reader skipped and "." marks each empty read.
        if (e.kind == IspReplyReader::Event::Kind::Skipped) sTrace(dots, ",");
      },
      [&dots] { sTrace(dots, "."); });
  *count = sCopy(reader.text(), buffer);
  if (!dots.empty()) Log::log(DEBUG_NXPSerial_E, "%s\n", dots.c_str());
  Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %lu %s [%s]\n",
           sHex(buffer, *count).c_str(), sShown(buffer, *count, false).c_str(), *count,
           reader.line_ended() ? "term" : "non-term", aError_GetErrorText(err));
  if (err == aErrOverrun)
    return _fail(err, "A reply line: %lu characters arrived without a line end",
                 *count + reader.stray());
  if (err == aErrNotReady)
    return _fail(err, "A reply line: %s within %u ms", *count ? "no line end" : "nothing",
                 deadline.ms);
  if (err != aErrNone) return _fail(err, "A reply line: the line failed");
  return aErrNone;
}

aErr NXPSerialClass::Response(char* buffer, unsigned long size, unsigned long* count,
                              const char* expected, unsigned long n) {
  *count = 0;
  if (size == 0) return aErrParam;
  buffer[0] = 0;
  if (stream == nullptr) return aErrConnection;
  IspReplyReader reader;
  reader.reply(size - 1, expected, n);
  // The sleep lets most of the expected reply arrive before reading begins. The deadline is set
  // before the sleep, so the sleep counts against it.
  const unsigned wait = WAIT_TIME_MS(static_cast<unsigned>(n), baud_rate ? baud_rate : 9600) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%lu bytes, %u, %u ms]\n", n, baud_rate,
           wait);
  const Deadline deadline(sREPLY_MS + 2 * LineMS(n));
  aTime_MSSleep(wait);
  const aErr err = sPump(
      stream, reader, deadline,
      [](const IspReplyReader::Event& e) {
        const unsigned char r = static_cast<unsigned char>(e.byte);
        // Skipped leading bytes are logged as "\n", "\r" or "0 byte", and a byte that differs from
        // the expected reply is logged with its position.
        if (e.kind == IspReplyReader::Event::Kind::Skipped) {
          Log::log(DEBUG_NXPSerial_E, "Response ignoring leading %s\n",
                   r == '\n'   ? "\\n"
                   : r == '\r' ? "\\r"
                               : "0 byte");
        } else if (e.differs) {
          const unsigned char x = static_cast<unsigned char>(e.expected);
          Log::log(DEBUG_NXPSerial,
                   "Error Response() Expected byte %zu does not match [[%02X] %c != %c [%02X]]\n",
                   e.position, r, std::isprint(r) ? r : ' ', std::isprint(x) ? x : ' ', x);
        }
      },
      [] {});
  *count = sCopy(reader.text(), buffer);
  Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", sHex(buffer, *count).c_str(),
           sShown(buffer, *count, true).c_str());
  // With no expected text, messages call the reply "a line".
  const std::string shown = expected ? sShown(expected, n, true) : std::string("a line");
  if (err == aErrOverrun)
    return _fail(err, "Reply [%s]: %zu stray characters arrived instead", shown.c_str(),
                 reader.stray());
  if (err == aErrNotReady)
    return _fail(err, "Reply [%s]: %lu characters within %u ms", shown.c_str(), *count,
                 deadline.ms + wait);
  if (err != aErrNone) return _fail(err, "Reply [%s]: the line failed", shown.c_str());
  return aErrNone;
}

// Returns the last blank-separated token of the line as a number, or -1 when that token is not an
// optional '-' followed by digits. At most 9 characters are accepted so that strtol cannot
// overflow a long. For example, "19" gives 19, while "19x" and "-" give -1.
long NXPSerialClass::ReturnCode(const char* line) {
  const std::string s = sTrimmed(line);
  size_t start = s.size();
  while (start > 0 && !std::isspace(static_cast<unsigned char>(s[start - 1])))
    --start;
  const std::string token = s.substr(start);
  if (token.empty() || token.size() > 9) return -1;
  size_t i = token[0] == '-' ? 1 : 0;
  if (i == token.size()) return -1;
  for (; i < token.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return -1;
  return std::strtol(token.c_str(), nullptr, 10);
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  const long code = ReturnCode(line);
  // Negative codes and codes past the table both get the last entry, "Unknown error".
  if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

aErr NXPSerialClass::_command(const char* command, const char* what, unsigned work_ms) {
  // Cleared so that a failure from an earlier command does not show up in this command's messages.
  last_failure.clear();
  aErr err = SendCommand(command, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", sTrimmed(command).c_str(),
             aError_GetErrorText(err));
    return _fail(err, "Command [%s] could not be sent", sTrimmed(command).c_str());
  }
  // The command's echo (while the ROM echoes), then the return code, the whole within the
  // line's time for both, the ROM's work and a margin. A stray line or two is passed over.
  const std::string sent = sTrimmed(command);
  // The budget covers the reply time, the ROM's work, and twice the line time of an echo plus a
  // return line. For example, "E 14 17\r\n" at 115200 baud gives 1000 + 4000 + 2 × LineMS(26) =
  // 5006 ms.
  const Deadline deadline(sREPLY_MS + work_ms + 2 * LineMS(2 * std::strlen(command) + 8));
  bool echoed = false;
  // At most four lines are read. A line equal to the command is its echo, and lines that are not
  // all digits are skipped. The first all-digit line is taken as the return code.
  for (int lines = 0; lines < 4; ++lines) {
    char line[sRETURN_LINE];
    unsigned long n = 0;
    // Each read gets only what is left of the shared deadline, so echoes and stray lines cannot
    // stretch the total wait.
    err = GetLine(line, sizeof line, &n, deadline.left());
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial, "%sNo response to [%s] [%s]\n", what, sent.c_str(),
               aError_GetErrorText(err));
      return _fail(err, "Command [%s]: no return code within %u ms (%s)", sent.c_str(), deadline.ms,
                   last_failure.c_str());
    }
    const std::string text = sTrimmed(line);
    if (text == sent) {
      echoed = true;
      continue;
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      Log::log(DEBUG_NXPSerial, "%sUnexpected reply to [%s]: [%s]\n", what, sent.c_str(),
               sShown(line, n, true).c_str());
      continue;
    }
    // The echo flag follows this exchange: it is true only if the command's echo came before the
    // return code.
    echo = echoed;
    if (ReturnCode(line) != 0) {
      Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", what, GetErrorText(line));
      last_failure = "Command [" + sent + "]: " + GetErrorText(line);
      // A refusal returns aErrParam with last_failure set to the error name, not through _fail.
      return aErrParam;
    }
    return aErrNone;
  }
  return _fail(aErrIO, "Command [%s]: no return code among the reply lines", sent.c_str());
}

aErr NXPSerialClass::_number_line(long long* value, bool is_unsigned) {
  char line[64];
  unsigned long n = 0;
  // Allows the reply time plus twice the line time of a full 64-character line.
  const aErr err = GetLine(line, sizeof line, &n, sREPLY_MS + 2 * LineMS(sizeof line));
  if (err != aErrNone) return err;
  const std::string s = sTrimmed(line);
  if (s.empty() || (is_unsigned && s[0] == '-')) return aErrParse;
  errno = 0;
  char* end = nullptr;
  // Base 0 also accepts "0x" hex and leading-0 octal. The whole trimmed text must be used up, and
  // out-of-range values are caught through errno.
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != 0) {
    Log::log(DEBUG_NXPSerial, "Reply [%s] is not a number\n", s.c_str());
    return _fail(aErrParse, "Reply [%s] is not a number", s.c_str());
  }
  *value = v;
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  last_failure.clear();
  aErr err = Send("?", false);
  if (err != aErrNone) return err;
  char reply[128];
  unsigned long n = 0;
  err = Response(reply, sizeof reply, &n, kSynchronized, 14);
  // The reply is compared even when Response failed, since Response leaves at least an empty
  // string in the buffer.
  if (std::strncmp(reply, kSynchronized, 14) != 0) {
    // A ROM synchronised earlier takes "?" as the start of a command: it echoes it when its
    // echo is on and answers the line end with a return code.
    const bool echoed = std::strchr(reply, '?') != nullptr;
    if (Send("\r\n", false) == aErrNone) {
      for (int i = 0; i < 3; ++i) {
        char line[128];
        unsigned long got = 0;
        if (GetLine(line, sizeof line, &got, sREPLY_MS + 2 * LineMS(sizeof line)) != aErrNone)
          break;
        // A line with a return code and no '?' shows that the ROM was already synchronised. The
        // echo flag is taken from whether the first reply held the '?'.
        if (ReturnCode(line) >= 0 && sTrimmed(line).find('?') == std::string::npos) {
          echo = echoed;
          last_failure.clear();
          Log::log(DEBUG_NXPSerial, "Device already synchronised (echo %d)\n", echo ? 1 : 0);
          return aErrNone;
        }
      }
    }
    // Only a failed read ends the handshake here. A wrong but complete reply is logged, and
    // synchronisation continues.
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial,
               "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
               sShown(kSynchronized, 14, true).c_str(), sShown(reply, n, true).c_str());
      return _fail(err, "Synchronisation: no \"Synchronized\" in answer to \"?\" (%s)",
                   last_failure.c_str());
    }
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
             sShown(reply, n, true).c_str());
  }

  unsigned long got = 0;
  err = Send(kSynchronized, false);
  if (err != aErrNone) return err;
  // The result of this echo is not checked; the OK that follows decides whether the handshake
  // worked.
  GetEcho(kSynchronized, 13, &got);
  bool ok = true;
  err = Response(reply, sizeof reply, &n, "OK\r\n", 4);
  // A missing OK here counts whatever err says, because err is replaced by the crystal reply's
  // result below.
  if (std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
             sShown(reply, n, true).c_str(), "OK\\r\\n");
    ok = false;
  }
  char crystal[32];
  // The crystal value is sent as CRYSTAL_DEFAULT × 1000, rounded. For example, a value of 12 is
  // sent as "12000\r\n".
  std::snprintf(crystal, sizeof crystal, "%d\r\n",
                static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0)));
  err = Send(crystal, false);
  if (err != aErrNone) return err;
  GetEcho(crystal, std::strlen(crystal) - 1, &got);
  err = Response(reply, sizeof reply, &n, "OK\r\n", 4);
  if (err == aErrNone && std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
             sShown(reply, n, true).c_str(), "OK\\r\\n");
    ok = false;
  }
  // A wrong answer that came without a stream error still fails, as aErrIO.
  if (err == aErrNone && !ok) err = aErrIO;
  if (err != aErrNone)
    return _fail(err,
                 "Synchronisation: the ROM did not take \"Synchronized\" and the crystal "
                 "frequency (%s)",
                 last_failure.empty() ? "no OK" : last_failure.c_str());
  echo = true; // a fresh synchronisation leaves the echo on
  return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
  aErr err = _command("K\r\n", "");
  if (err != aErrNone) return err;
  long long a = 0, b = 0;
  // The first number line is stored as the minor version and the second as the major, so lines "1"
  // and "2" are reported as 2.1.
  if ((err = _number_line(&a, true)) != aErrNone) return err;
  if ((err = _number_line(&b, true)) != aErrNone) return err;
  if (a > 255 || b > 255) return aErrParse;
  *minor = static_cast<unsigned char>(a);
  *major = static_cast<unsigned char>(b);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* id) {
  aErr err = _command("J\r\n", "");
  if (err != aErrNone) return err;
  long long v = 0;
  if ((err = _number_line(&v, true)) != aErrNone) return err;
  // Values above 32 bits are refused before they are narrowed into *id.
  if (v > 0xFFFFFFFFLL) return aErrParse;
  *id = static_cast<long>(v);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", v);
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  aErr err = _command("N\r\n", "");
  if (err != aErrNone) return err;
  uint32_t words[4];
  // All four words are read before device_id is written, so a failure leaves the old identifier
  // whole. A word that never arrives is reported as aErrParse.
  for (int i = 0; i < 4; ++i) {
    long long v = 0;
    err = _number_line(&v, true);
    if (err == aErrNone && v > 0xFFFFFFFFLL) err = aErrParse;
    if (err != aErrNone) {
      Log::log(DEBUG_NXPSerial, "Device identifier word %d missing [%s]\n", i,
               aError_GetErrorText(err));
      return err == aErrNotReady ? aErrParse : err;
    }
    words[i] = static_cast<uint32_t>(v);
  }
  std::memcpy(device_id, words, sizeof words);
  return aErrNone;
}

aErr NXPSerialClass::ExecuteFrom(unsigned address) {
  char command[64];
  // The address is sent in decimal.
  std::snprintf(command, sizeof command, "G %d T\r\n", static_cast<int>(address));
  // The ROM answers go with a return code before it jumps: a refused go (locked, bad
  // address) leaves the chip in its boot loader and is a failure.
  return _command(command, "Go: ");
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char command[16];
  std::snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
  const aErr err = _command(command, "");
  // The flag changes only once the ROM has accepted the command.
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(unsigned rate) {
  char command[64];
  // Only the ROM's rate changes here. baud_rate and the stream keep their old rate.
  std::snprintf(command, sizeof command, "B %d %d\r\n", static_cast<int>(rate), 1);
  return _command(command, "");
}

aErr NXPSerialClass::Unlock() {
  return _command("U 23130\r\n", "");
}

aErr NXPSerialClass::Prepare(unsigned first, unsigned last) {
  // A reversed range is refused. Sector numbers are not checked against the table here, so the
  // ROM's return code decides.
  if (last < first) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "P %d %d\r\n", static_cast<int>(first),
                static_cast<int>(last));
  return _command(command, "");
}

aErr NXPSerialClass::Erase(unsigned first, unsigned last) {
  if (last < first) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "E %d %d\r\n", static_cast<int>(first),
                static_cast<int>(last));
  // The wait grows with the erase time of each sector in the range.
  return _command(command, "", EraseMS(first, last));
}

aErr NXPSerialClass::CopyToFlash(unsigned flash, unsigned ram, unsigned count) {
  if (flash % 256 != 0) return aErrParam;
  // These four counts are exactly the sizes CopyLength can return.
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "C %d %d %d\r\n", static_cast<int>(flash),
                static_cast<int>(ram), static_cast<int>(count));
  return _command(command, "", CopyMS(count));
}

aErr NXPSerialClass::Read(unsigned address, unsigned count, unsigned char* out) {
  if (count == 0 || count % 4 != 0 || out == nullptr) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "R %d %d\r\n", static_cast<int>(address),
                static_cast<int>(count));
  aErr err = _command(command, "");
  if (err != aErrNone) return err;
  // retries is never reset between groups, so the MAX_READ_RETRY-th mismatch over the whole read
  // ends it.
  unsigned received = 0, accepted = 0, lines = 0, retries = MAX_READ_RETRY;
  while (accepted < count) {
    char line[128];
    unsigned long n = 0;
    if ((err = GetLine(line, sizeof line, &n, sREPLY_MS + 2 * LineMS(sizeof line))) != aErrNone)
      return err;
    // uudecode returns 0 for a line larger than the room left, so such a line adds no bytes.
    received += uudecode(out + received, count - received, line);
    // A checksum line follows every LINES_PER_CHECKSUM data lines and after the last data.
    if (++lines < LINES_PER_CHECKSUM && received < count) continue;
    lines = 0;
    long long checksum = -1;
    err = _number_line(&checksum, true);
    // A checksum line that does not parse counts as a mismatch and is retried. Any other error
    // ends the read.
    if (err != aErrNone && err != aErrParse) return err;
    if (err == aErrNone && checksum == sum(out + accepted, received - accepted)) {
      if ((err = Send("OK\r\n", false)) != aErrNone) return err;
      if (echo) {
        unsigned long got = 0;
        // The awaited echo is 4 characters after the last group and 3 after earlier ones.
        if ((err = GetEcho("OK\r\n", received == count ? 4 : 3, &got)) != aErrNone) return err;
      }
      accepted = received;
      Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", received, count,
               100.0 * received / count);
      continue;
    }
    if (--retries == 0) {
      Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
      return aErrTimeout;
    }
    if ((err = Send("RESEND\r\n", echo)) != aErrNone) return err;
    // After RESEND the bytes of the rejected group are discarded and received again.
    received = accepted;
  }
  return aErrNone;
}

aErr NXPSerialClass::Write(unsigned ram, unsigned count, const unsigned char* data) {
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "W %d %d\r\n", static_cast<int>(ram),
                static_cast<int>(count));
  aErr err = _command(command, "Write() ");
  if (err != aErrNone) return err;
  unsigned sent = 0, accepted = 0, lines = 0, retries = MAX_READ_RETRY;
  // After each answer this is reset, so it counts only the characters of the current group.
  unsigned long group_chars = 0; // what the ROM still has to take before it can answer
  while (accepted < count) {
    const unsigned n = std::min(MAX_BYTES_PER_LINE, count - sent);
    char line[96];
    // Each line carries at most MAX_BYTES_PER_LINE bytes, and "\r\n" is appended to the encoded
    // text.
    uuencode(line, data + sent, n);
    std::strcat(line, "\r\n");
    if ((err = Send(line, echo)) != aErrNone) return err;
    group_chars += std::strlen(line);
    sent += n;
    if (++lines < LINES_PER_CHECKSUM && sent < count) continue;
    lines = 0;
    // The checksum covers only the bytes sent since the last accepted group.
    const unsigned checksum = sum(data + accepted, sent - accepted);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
    char text[32];
    std::snprintf(text, sizeof text, "%u\r\n", checksum);
    if ((err = Send(text, echo)) != aErrNone) return err;
    group_chars += std::strlen(text);
    const uint64_t start = aTime_GetMSTicks();
    char reply[64];
    unsigned long got = 0;
    // Unless echoed, the group may still be on its way: the ROM answers once it has it all.
    err = GetLine(reply, sizeof reply, &got, sREPLY_MS + 2 * LineMS((echo ? 0 : group_chars) + 8));
    group_chars = 0;
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %llu ms\n",
             static_cast<unsigned long long>(aTime_GetMSTicks() - start + 1));
    if (err != aErrNone)
      return _fail(err, "Write: no answer to a checksum (%s)", last_failure.c_str());
    if (std::strcmp(reply, "OK\r\n") == 0) {
      accepted = sent;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", sent, count,
               100.0 * sent / count);
    } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return _fail(aErrTimeout, "Write: the ROM asked for the same data %u times",
                     MAX_READ_RETRY);
      }
      // RESEND rolls sent back to accepted so the whole group is sent again.
      sent = accepted;
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
               sShown(reply, got, true).c_str());
      return _fail(aErrIO, "Write: unexpected answer [%s] to a checksum",
                   sShown(reply, got, true).c_str());
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::ProgramFlash(unsigned flash, const unsigned char* data, unsigned count) {
  if (flash % 256 != 0 || (count > 0 && data == nullptr)) return aErrParam;
  std::vector<unsigned char> piece(MAX_COPY);
  for (unsigned offset = 0; offset < count;) {
    const unsigned n = std::min(MAX_COPY, count - offset);
    // The piece is padded up to a length the ROM can copy. For example, 300 bytes become a
    // 512-byte copy.
    const unsigned copy = CopyLength(n);
    const unsigned address = flash + offset;
    const unsigned first = SectorFromAddress(address);
    const unsigned last = SectorFromAddress(address + copy - 1);
    // Sector 30 means the start or the end of the copy lies outside flash, and the last test
    // catches an address that wraps past 32 bits.
    if (first == 30 || last == 30 || address + copy < address) {
      Log::log(DEBUG_NXPSerial, "Copy of %u bytes to 0x%08X leaves the flash\n", copy, address);
      return aErrRange;
    }
    // Padding is 0xFF, so bytes past the data are written with the value of erased flash.
    std::fill(piece.begin(), piece.end(), 0xFF);
    std::memcpy(piece.data(), data + offset, n);
    // Only the copy of the piece at address 0 gets its vector checksum set; the caller's data
    // stays as it was.
    if (address == 0) {
      const uint32_t before = sWord(piece.data() + 0x1C);
      if (SetVectorChecksum(piece.data()))
        Log::log(DEBUG_NXPSerial, "Vector checksum (word 7, offset 0x1C): %08X ==> %08X\n", before,
                 sWord(piece.data() + 0x1C));
      else
        Log::log(DEBUG_NXPSerial, "Vector checksum (word 7, offset 0x1C) already valid: %08X\n",
                 before);
    }
    Log::log(DEBUG_NXPSerial, "\t Write %u bytes to address 0x%08X\n", copy, WRITE_ADDRESS);
    aErr err = Write(WRITE_ADDRESS, copy, piece.data());
    if (err != aErrNone) return err;
    Log::log(DEBUG_NXPSerial, "\t Prepare to copy to sector(s) %u to %u\n", first, last);
    if ((err = Prepare(first, last)) != aErrNone) return err;
    Log::log(DEBUG_NXPSerial, "\t Copy %u bytes from %08X to %08X\n", copy, WRITE_ADDRESS, address);
    if ((err = CopyToFlash(address, WRITE_ADDRESS, copy)) != aErrNone) return err;
    // The offset advances by the data length, not the padded copy length.
    offset += n;
  }
  return aErrNone;
}

// Sets word 7 so that the first eight little-endian words add up to 0 modulo 2^32, and returns
// false when they already do. For example, if words 0 to 6 sum to 0x10000000, word 7 becomes
// 0xF0000000.
bool NXPSerialClass::SetVectorChecksum(unsigned char* image) {
  uint32_t sum = 0;
  for (int word = 0; word < 7; ++word)
    sum += sWord(image + 4 * word);
  const uint32_t checksum = 0u - sum;
  if (sWord(image + 0x1C) == checksum) return false;
  for (int i = 0; i < 4; ++i)
    image[0x1C + i] = static_cast<unsigned char>(checksum >> (8 * i));
  return true;
}

unsigned NXPSerialClass::CopyLength(unsigned n) {
  if (n <= 256) return 256;
  if (n <= 512) return 512;
  if (n <= 1024) return 1024;
  if (n <= 4096) return 4096;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
  // Longer pieces are returned unchanged, and CopyToFlash then refuses them with aErrParam.
  return n;
}

unsigned NXPSerialClass::SectorFromAddress(unsigned address) {
  for (const Sector& s : NXP_LPC17XX_sectors) {
    if (s.size == 0) break;
    // Subtracting before comparing avoids overflow in start + size. For example, 0x18004 falls in
    // sector 17, and 0x80000 returns 30.
    if (address >= s.start && address - s.start < s.size) return s.number;
  }
  return 30;
}

unsigned NXPSerialClass::sum(const unsigned char* data, unsigned n) {
  unsigned total = 0;
  // A plain byte sum that wraps modulo 2^32. Write sends it in decimal.
  for (unsigned i = 0; i < n; ++i)
    total += data[i];
  return total;
}

char NXPSerialClass::uuchar(unsigned v) {
  v &= 0x3F;
  // 0 is written as '`' instead of a blank, so no encoded character is a space; uudecode maps '`'
  // back to 0 because (96 - 32) & 0x3F is 0.
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

// The first character gives the byte count, then each 3 bytes become 4 characters, with missing
// bytes taken as 0. For example, the single byte 0x41 encodes as "!00``". Returns the number of
// bytes used, capped at MAX_BYTES_PER_LINE.
unsigned NXPSerialClass::uuencode(char* out, const unsigned char* data, unsigned n) {
  n = std::min(n, MAX_BYTES_PER_LINE);
  unsigned o = 0;
  out[o++] = uuchar(n);
  for (unsigned i = 0; i < n; i += 3) {
    const unsigned a = data[i];
    const unsigned b = i + 1 < n ? data[i + 1] : 0;
    const unsigned c = i + 2 < n ? data[i + 2] : 0;
    out[o++] = uuchar(a >> 2);
    out[o++] = uuchar(((a << 4) | (b >> 4)) & 0x3F);
    out[o++] = uuchar(((b << 2) | (c >> 6)) & 0x3F);
    out[o++] = uuchar(c & 0x3F);
  }
  out[o] = 0;
  return n;
}

unsigned NXPSerialClass::uudecode(unsigned char* out, unsigned room, const char* line) {
  if (line == nullptr || line[0] == 0) return 0;
  const unsigned n = (static_cast<unsigned char>(line[0]) - 32u) & 0x3F;
  // A line that claims more bytes than the room left is dropped whole.
  if (room < n) return 0;
  const size_t length = std::strlen(line);
  unsigned stored = 0;
  // The loop stops once n bytes are stored, so the zero padding of the last group is dropped. A
  // line too short for its count is cut off, with a log entry.
  for (size_t pos = 1; stored < n; pos += 4) {
    if (pos + 4 > length) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    unsigned v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = (static_cast<unsigned char>(line[pos + k]) - 32u) & 0x3F;
    const unsigned char bytes[3] = {static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
                                    static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
                                    static_cast<unsigned char>((v[2] << 6) | v[3])};
    for (int k = 0; k < 3 && stored < n; ++k)
      out[stored++] = bytes[k];
  }
  return stored;
}
