#include "bootrom/HID_SDPLoader.h"

#include "app/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr size_t sREPORT_SIZE = 65;    // report number and 64 bytes
constexpr size_t sSECURITY_REPORT = 5; // report 3: report number and four bytes
constexpr unsigned char sSECURITY_ID = 3;
constexpr unsigned char sDATA_ID = 2;

// True when a device with these ids is there but the system refuses to open its node: hidapi
// does not say why an open failed, so the node is tried once more here.
bool _node_refused(unsigned short vendor, unsigned short product) {
  hid_device_info* found = hid_enumerate(vendor, product);
  bool refused = false;
  for (hid_device_info* info = found; info != nullptr && !refused; info = info->next) {
    if (info->path == nullptr) continue;
    const int fd = open(info->path, O_RDWR | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    else
      refused = errno == EACCES || errno == EPERM;
  }
  hid_free_enumeration(found);
  return refused;
}

} // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendor_id, unsigned short product_id)
    : vendor(vendor_id), product(product_id) {}

HID_SDPLoader::~HID_SDPLoader() {
  device.reset();
  if (started) hid_exit();
}

bool HID_SDPLoader::init() {
  if (!started) {
    if (hid_init() != 0) return false;
    started = true;
  }
  device.reset(hid_open(vendor, product, nullptr));
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device.get()));
  denied = device == nullptr && _node_refused(vendor, product);
  return device != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<unsigned char>& report) {
  if (!device || report.empty()) return -1;
  if (report[0] == sDATA_ID && report.size() < DATA_REPORT_SIZE) {
    std::vector<unsigned char> whole(report);
    whole.resize(DATA_REPORT_SIZE, 0);
    const int written = hid_write(device.get(), whole.data(), whole.size());
    // What the caller asked for went out; the padding is not its data.
    return written < 0 ? written : static_cast<long>(report.size());
  }
  return hid_write(device.get(), report.data(), report.size());
}

long HID_SDPLoader::readData(std::vector<unsigned char>& out, unsigned timeout_ms) {
  if (!device) return 0;
  long total = 0;
  // Each read brings one report; a silent read ends the reply. The count of reports is
  // bounded so that a device that never stops talking cannot hold the caller.
  for (int reports = 0; reports < 64; ++reports) {
    unsigned char buffer[sREPORT_SIZE];
    const int got =
        hid_read_timeout(device.get(), buffer, sizeof buffer, static_cast<int>(timeout_ms));
    if (got <= 0) break;
    size_t n = static_cast<size_t>(got);
    if (buffer[0] == sSECURITY_ID && n > sSECURITY_REPORT) n = sSECURITY_REPORT;
    out.insert(out.end(), buffer, buffer + n);
    total += static_cast<long>(n);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned offset,
                                      unsigned& value) {
  if (reply.size() != REPLY_SIZE || offset > 15) return false;
  const size_t at = offset + 6;
  if (at + 4 > reply.size()) return false;
  value |= static_cast<unsigned>(reply[at]) | static_cast<unsigned>(reply[at + 1]) << 8 |
           static_cast<unsigned>(reply[at + 2]) << 16 | static_cast<unsigned>(reply[at + 3]) << 24;
  return true;
}

bool HID_SDPLoader::getSecurityFromBuffer(const std::vector<unsigned char>& reply, unsigned& mode) {
  if (reply.size() < sSECURITY_REPORT || reply[0] != sSECURITY_ID) return false;
  mode = static_cast<unsigned>(reply[1]) | static_cast<unsigned>(reply[2]) << 8 |
         static_cast<unsigned>(reply[3]) << 16 | static_cast<unsigned>(reply[4]) << 24;
  return true;
}
