#pragma once
// The Serial Download Protocol over a UART (termios): reports travel without their report
// number.

#include "bootrom/SDPLoader.h"

#include <memory>

class Serial_SDPLoader : public SDPLoader_Interface {
public:
  // `path` must outlive the object; `baud` is the line rate init sets.
  explicit Serial_SDPLoader(const char* path, unsigned baud = 115200);
  ~Serial_SDPLoader() override;

  // Opens the line at its rate, raw, 8 data bits; false when the path is not a terminal or
  // the rate is not one a terminal knows.
  bool init() override;
  bool accessDenied() const override { return denied; }
  // Writes the report without its first byte and returns once the bytes have left the host
  // (tcdrain). A line that takes nothing for WRITE_STALL_MS ends the write with -1.
  long writeData(const std::vector<unsigned char>& report) override;
  // Sleeps the time-out, then appends the bytes that are there.
  long readData(std::vector<unsigned char>& out, unsigned timeout_ms) override;
  // A reply is four security bytes and the reply word: the word at bytes 4-7.
  bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned offset,
                         unsigned& value) override;
  bool getSecurityFromBuffer(const std::vector<unsigned char>& reply, unsigned& mode) override;
  // Ten bits a byte: start bit, eight data bits, stop bit.
  unsigned wireTimeMs(size_t bytes) const override;
  bool framed() const override { return false; }

  static constexpr unsigned WRITE_STALL_MS = 2000;

private:
  struct impl;
  std::unique_ptr<impl> p;
  bool denied = false; // the last init was refused the line's node
};
