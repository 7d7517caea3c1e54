#pragma once
// Host side of the LPC17xx boot ROM's in-system-programming dialogue over a serial line:
// ASCII commands ended by carriage return and line feed, numeric return codes, and data lines
// in uuencoding with a decimal checksum after every group of lines.
//
// The client polls its stream: every read returns at once and waiting is done by sleeping one
// millisecond between empty reads. Every wait is bounded in time (the line's time for the
// characters awaited, the ROM's time for the work a command asks, and a margin) and in bytes
// (a line that never stops talking ends the wait as surely as a silent one); `failure()`
// tells what the last failed exchange waited for. Diagnostics go to the log under DEBUG_NXPSerial
// (operations and errors), DEBUG_NXPSerial_E (echo and wait traces) and DEBUG_NXPSerial_SR
// (bytes sent and received).

#include "link/aError.h"
#include "link/aStream.h"

#include <cstdint>
#include <string>

class NXPSerialClass {
public:
  static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, sent as whole kHz
  static constexpr unsigned MAX_BYTES_PER_LINE = 45;
  static constexpr unsigned LINES_PER_CHECKSUM = 20;
  static constexpr unsigned MAX_READ_RETRY = 3;
  static constexpr unsigned WRITE_ADDRESS = 0x10001000;
  static constexpr int MAX_ERROR = 20;
  static constexpr unsigned MAX_COPY = 4096; // largest copy from RAM to flash
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  struct Sector {
    unsigned start;
    unsigned size;
    unsigned number;
  };
  // Sectors 0 to 29, then an end record (start 0xFFFFFFFF, size 0, number 30).
  static const Sector NXP_LPC17XX_sectors[31];

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first table rate at least `baud` (9600 above 230400).
  aErr Connect(const char* port, unsigned baud);
  aErr Disconnect();

  // Autobaud synchronisation and crystal frequency. A ROM that was synchronised earlier (it
  // answers "?" with a return code instead of "Synchronized") is recognised as ready.
  aErr Sync();

  // Each command checks the ROM's return code: a non-zero code gives aErrParam; a reply that
  // does not hold the expected numbers gives aErrParse.
  // The ROM sends the minor number first, then the major one.
  aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
  aErr GetPartNumber(long* id);
  aErr GetDeviceID(); // four words into device_id
  aErr ExecuteFrom(unsigned address);
  aErr SetEcho(bool on);
  aErr SetBaudRate(unsigned rate);
  aErr Unlock();
  aErr Prepare(unsigned first, unsigned last);
  aErr Erase(unsigned first, unsigned last);
  aErr CopyToFlash(unsigned flash, unsigned ram, unsigned count);
  aErr Read(unsigned address, unsigned count, unsigned char* out);
  aErr Write(unsigned ram, unsigned count, const unsigned char* data);

  // Programs `count` bytes at `flash` (a multiple of 256) through the RAM staging buffer, in
  // pieces of at most 4096 bytes. Each piece is padded with 0xFF up to its copy size, so no
  // stale RAM reaches the flash, and the sectors prepared before each copy cover the whole
  // copy. The piece written at address 0 gets a valid vector checksum (SetVectorChecksum)
  // first. The sectors must have been erased and the ROM unlocked.
  aErr ProgramFlash(unsigned flash, const unsigned char* data, unsigned count);

  // The chip runs user code only when the first eight words of its flash (little-endian) sum
  // to zero. Makes word 7 (offset 0x1C) of `image` (at least 32 bytes) the two's complement
  // of the sum of words 0 to 6 and tells whether it had to change.
  static bool SetVectorChecksum(unsigned char* image);

  // Lower-level operations on the connection. Commands are answered line by line: a line
  // repeating the command is the ROM's echo (which sets `echo`), a line holding a number is
  // the return code, so either echo state is read right. GetEcho, GetLine and Response read
  // the line through an IspReplyReader (bootrom/IspReplyReader.h), which holds what each of
  // them takes and passes over; they add the time allowed and the traces.
  aErr Send(const char* text, bool wait_echo);
  aErr SendCommand(const char* command, int wait_ms); // writes only
  aErr GetEcho(const char* expected, unsigned long n, unsigned long* count);
  // `budget_ms`: the time the line may take; a line feed before the line is skipped, a few
  // at most.
  aErr GetLine(char* buffer, unsigned long size, unsigned long* count, unsigned int budget_ms);
  aErr Response(char* buffer, unsigned long size, unsigned long* count, const char* expected,
                unsigned long n);

  // What the last failed exchange waited for and why it gave up; empty after a success.
  const std::string& failure() const { return last_failure; }

  // Milliseconds the line takes for n characters of ten bits at `baud_rate`, rounded up.
  unsigned LineMS(unsigned long n) const;
  // The time allowed for the ROM's work: erasing sectors first to last (more for the larger
  // sectors), programming `count` bytes from RAM.
  static unsigned EraseMS(unsigned first, unsigned last);
  static unsigned CopyMS(unsigned count);

  // The return code at the end of a reply line ("0\r\n", possibly after echoed text), or -1
  // when the line does not end in a number.
  static long ReturnCode(const char* line);
  static const char* GetErrorText(const char* line);
  static unsigned CopyLength(unsigned n);
  static unsigned SectorFromAddress(unsigned address);
  static unsigned sum(const unsigned char* data, unsigned n);
  static char uuchar(unsigned v);
  static unsigned uuencode(char* out, const unsigned char* data, unsigned n);
  static unsigned uudecode(unsigned char* out, unsigned room, const char* line);
  static unsigned WAIT_TIME_MS(unsigned n, unsigned baud) { return (n * 9000 + 18000) / baud + 1; }

  bool echo = true;
  unsigned baud_rate = 0;
  char port_name[2048] = {};
  uint32_t device_id[4] = {0, 0, 0, 0};

private:
  // Sends the command and reads its return-code line, allowing `work_ms` for the ROM's work.
  // aErrParam (with the code's text in the log) for a non-zero code.
  aErr _command(const char* command, const char* what, unsigned work_ms = 0);
  // Reads one reply line holding a single number.
  aErr _number_line(long long* value, bool is_unsigned);
  // Records (and logs) why an exchange gave up; returns err.
  aErr _fail(aErr err, const char* format, ...) __attribute__((format(printf, 3, 4)));

  aStreamRef stream = nullptr;
  std::string last_failure;
};
