#pragma once
// The Serial Download Protocol over USB HID through hidapi (hidraw back end).

#include "bootrom/SDPLoader.h"

#include <hidapi.h>

#include <memory>

class HID_SDPLoader : public SDPLoader_Interface {
public:
  HID_SDPLoader(unsigned short vendor, unsigned short product);
  ~HID_SDPLoader() override;

  // Starts hidapi and opens the first device with the vendor and product ids.
  bool init() override;
  bool accessDenied() const override { return denied; }
  // Writes the report; a data report (id 2) shorter than the device's data report is padded
  // with zeros to its full size, as a USB device takes only whole reports.
  long writeData(const std::vector<unsigned char>& report) override;
  // Reads reports until one read brings none; a report 3 counts as its first five bytes.
  long readData(std::vector<unsigned char>& out, unsigned timeout_ms) override;
  // A complete reply is report 3 (5 bytes) and report 4 (65 bytes): the word at bytes 6-9.
  bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned offset,
                         unsigned& value) override;
  // The security mode: the four bytes of report 3.
  bool getSecurityFromBuffer(const std::vector<unsigned char>& reply, unsigned& mode) override;

  static constexpr size_t REPLY_SIZE = 70;
  static constexpr size_t DATA_REPORT_SIZE = 1025; // report number and 1024 bytes

private:
  struct DeviceCloser {
    void operator()(hid_device* device) const { hid_close(device); }
  };
  unsigned short vendor;
  unsigned short product;
  bool started = false; // hid_init succeeded; hid_exit is owed
  bool denied = false;  // the last init found the device but may not open its node
  std::unique_ptr<hid_device, DeviceCloser> device;
};
