#pragma once
// A simulated i.MX boot ROM on an emulated hidraw device (umockdev), for hidapi running
// unmodified in the same process. It keeps its own reading of the Serial Download Protocol:
// command reports (id 1, 16-byte command block, big-endian fields), data reports (id 2), and
// replies as report 3 (security mode, four bytes) and report 4 (64 bytes, a little-endian
// word first).
//
// Like the chip, it takes only whole data reports (1024 bytes after the report number): a
// shorter one fails its write, as a device that stalls the transfer.
//
// umockdev backs /dev/hidraw0 with a pseudo-terminal: the client's writes reach handleWrite
// on umockdev's worker thread, and replies are written to the terminal's master side. A
// terminal is a byte stream: a report written behind one shorter than a read (report 3) is
// read with it. So a report follows a report 3 only when the client has read that: the
// count of unread bytes on the terminal's other side has been seen above 0 and is 0 again.
// The kernel passes written bytes on to that side a moment later, on a worker of its own;
// a report never seen there within kPassOn was taken by a client already waiting for it.
// The first report of a reply is written before the client's write that caused it returns,
// as a chip's answer is there by the time the host's next transfer ends (and, the client
// being held in its write, it is seen unread); the rest follow from a responder thread.
//
// The testbed only works inside umockdev's preload library; runInMockEnvironment starts the
// current test again in a child process under umockdev-wrapper.

#include <umockdev.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Set in the child that runs a test under umockdev-wrapper.
constexpr const char* kChildVariable = "BOOTROM_TEST_UNDER_UMOCKDEV";

// Runs the current test in a child under umockdev-wrapper; its exit status (0 passed).
inline int runInMockEnvironment() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The sanitizer runtime is linked into the test; the preload library comes before it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv(kChildVariable, "1", 1);
    execlp("umockdev-wrapper", "umockdev-wrapper", self, filter.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test body runs only in the child; the parent checks the child's result.
#define RUN_IN_MOCK_ENVIRONMENT()                                                                  \
  do {                                                                                             \
    if (getenv(kChildVariable) == nullptr) {                                                       \
      EXPECT_EQ(runInMockEnvironment(), 0) << "the test failed under umockdev-wrapper";            \
      return;                                                                                      \
    }                                                                                              \
  } while (0)

class HidSdpRom {
public:
  using Bytes = std::vector<unsigned char>;

  // Faults.
  bool silent = false;        // never answer
  long early = -1;            // answer with an error status after this many data bytes
  bool noComplete = false;    // end a write file with another word than the completion word
  bool shortRegister = false; // answer a register read with report 3 only
  int replyBytes = 64;        // bytes of report 4 after its number (64 on a real ROM)
  int failDataWrite = -1;     // the data report (counted from 0) whose write fails
  bool secured = false;       // a closed chip: its security mode says so, and it refuses jumps
  bool refuseJump = false;    // answer the jump with an error word instead of starting

  // On a testbed of its own, or on `testbed` (taking a reference) when the process already
  // has one: a process can only use one.
  HidSdpRom(unsigned short vendor, unsigned short product, UMockdevTestbed* testbed = nullptr)
      : vendorId(vendor), productId(product) {
    bed = testbed ? UMOCKDEV_TESTBED(g_object_ref(testbed)) : umockdev_testbed_new();
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), this);
    if (!umockdev_in_mock_environment()) {
      ADD_FAILURE() << "umockdev's preload library is not active";
      return;
    }
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, "/dev/hidraw0", handler, &error)) {
      ADD_FAILURE() << "attach: " << error->message;
      g_clear_error(&error);
      return;
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04X:%04X", vendor, product);
    char lower[16];
    std::snprintf(lower, sizeof lower, "%04x", vendor);
    const std::string vid = lower;
    std::snprintf(lower, sizeof lower, "%04x", product);
    const std::string pid = lower;
    const std::string hid = std::string("0003:") + ids + ".0001";
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-9";
    std::string descriptor;
    for (unsigned char b : kDescriptor) {
      char x[3];
      std::snprintf(x, sizeof x, "%02x", b);
      descriptor += x;
    }
    char hidId[64];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", vendor, product);
    const std::string record =
        "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=010\n" +
        "A: idVendor=" + vid + "\\n\nA: idProduct=" + pid + "\\n\nA: bcdDevice=0001\\n\n" +
        "A: manufacturer=Simulated\\n\nA: product=SDP boot ROM\\n\n" +
        "A: busnum=1\\n\nA: devnum=10\\n\n\n" + "P: " + usb +
        "/1-9:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n" +
        "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n\n" + "P: " + usb + "/1-9:1.0/" +
        hid + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=" + hidId +
        "\nE: HID_NAME=SDP boot ROM\nE: HID_PHYS=usb-0000:00:14.0-2/input0\n" +
        "E: HID_UNIQ=\n" + // hidapi lists a device only with all three HID_ keys
        "H: report_descriptor=" + descriptor + "\n\n" + "P: " + usb + "/1-9:1.0/" + hid +
        "/hidraw/hidraw0\nN: hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n" +
        "E: MAJOR=241\nE: MINOR=0\nA: dev=241:0\\n\nL: device=../../../" + hid + "\n";
    if (!umockdev_testbed_add_from_string(bed, record.c_str(), &error)) {
      ADD_FAILURE() << "add: " << error->message;
      g_clear_error(&error);
      return;
    }
    master = umockdev_testbed_get_dev_fd(bed, "/dev/hidraw0");
    if (master < 0) {
      ADD_FAILURE() << "no terminal behind /dev/hidraw0";
      return;
    }
    // The client's side of the terminal, opened once more to count what it has not read.
    if (const char* name = ptsname(master))
      clientSide = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (clientSide < 0) ADD_FAILURE() << "cannot open the client's side of the terminal";
    responder = std::thread([this] { respond(); });
  }

  ~HidSdpRom() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    wake.notify_all();
    if (responder.joinable()) responder.join();
    if (clientSide >= 0) close(clientSide);
    g_object_unref(handler);
    g_object_unref(bed);
  }
  HidSdpRom(const HidSdpRom&) = delete;
  HidSdpRom& operator=(const HidSdpRom&) = delete;

  // What the ROM recorded (copies taken under the lock).
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> hold(lock);
    return commandLog;
  }
  std::vector<std::pair<unsigned, Bytes>> loads() {
    std::lock_guard<std::mutex> hold(lock);
    return loaded;
  }
  long jump() {
    std::lock_guard<std::mutex> hold(lock);
    return jumped;
  }
  int dataReports() {
    std::lock_guard<std::mutex> hold(lock);
    return dataReportCount;
  }

  // Leaves the bus, as the ROM's device does once it has jumped into a loaded program.
  void leave() {
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-9";
    umockdev_testbed_uevent(bed, device.c_str(), "remove");
    umockdev_testbed_remove_device(bed, device.c_str());
  }

  static constexpr unsigned LOW_UID = 0x89ABCDEF;
  static constexpr unsigned HIGH_UID = 0x01234567;

private:
  static constexpr unsigned char kDescriptor[] = {
      0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                         // vendor collection
      0x85, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, //
      0x95, 0x10, 0x91, 0x02,                                           // out 1: 16 bytes
      0x85, 0x02, 0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,             // out 2: 1024 bytes
      0x85, 0x03, 0x09, 0x01, 0x95, 0x04, 0x81, 0x02,                   // in 3: 4 bytes
      0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,                   // in 4: 64 bytes
      0xC0};

  static constexpr unsigned kSecurityOpen = 0x56787856;
  static constexpr unsigned kSecurityClosed = 0x12343412;
  static constexpr size_t kDataReportSize = 1025; // report number and 1024 bytes
  static constexpr std::chrono::milliseconds kPassOn{200};
  static constexpr std::chrono::seconds kShowUp{5};
  static constexpr size_t kReadSize = 65; // what the client asks for in one read

  static unsigned be32(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 24 | static_cast<unsigned>(p[1]) << 16 |
           static_cast<unsigned>(p[2]) << 8 | p[3];
  }

  // Bytes written to the client that it has not read yet; 0 when they cannot be counted.
  int unread() const {
    int n = 0;
    // The system call itself: umockdev's preload library takes ioctl() on the emulated
    // device's terminal for the ioctl handler, which runs on the thread that may be asking.
    return clientSide >= 0 && syscall(SYS_ioctl, clientSide, FIONREAD, &n) == 0 ? n : 0;
  }

  // Writes `report` to the client; with `clientHeld` (the client is in its write), waits until
  // the report has reached the client's side. Called under `lock`.
  void hand(const Bytes& report, bool clientHeld) {
    if (write(master, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
      ADD_FAILURE() << "reply not written";
    handedAt = std::chrono::steady_clock::now();
    seenUnread = report.size() >= kReadSize; // nothing can be read together with it
    // The client cannot read before its write returns, so the report shows up unread: wait
    // for that (bounded, for a terminal that never shows it) however loaded the machine.
    while (clientHeld && !seenUnread && std::chrono::steady_clock::now() - handedAt < kShowUp)
      seenUnread = unread() > 0;
  }

  // True when the client has read the last report handed, or would read it apart from the
  // next. Called under `lock`.
  bool clientHasRead() {
    if (unread() > 0) {
      seenUnread = true;
      return false;
    }
    return seenUnread || std::chrono::steady_clock::now() - handedAt >= kPassOn;
  }

  // Report 3 and, unless `securityOnly`, report 4 with the word: the first at once when the
  // client has read everything before, the rest by the responder. Called under `lock`.
  void reply(unsigned word, bool securityOnly = false) {
    if (silent) return;
    const unsigned mode = secured ? kSecurityClosed : kSecurityOpen;
    std::deque<Bytes> reports;
    reports.push_back({3, static_cast<unsigned char>(mode), static_cast<unsigned char>(mode >> 8),
                       static_cast<unsigned char>(mode >> 16),
                       static_cast<unsigned char>(mode >> 24)});
    if (!securityOnly) {
      Bytes r(static_cast<size_t>(replyBytes) + 1, 0);
      r[0] = 4;
      for (int i = 0; i < 4 && i < replyBytes; ++i)
        r[static_cast<size_t>(i) + 1] = static_cast<unsigned char>(word >> (8 * i));
      reports.push_back(r);
    }
    if (outbox.empty() && clientHasRead()) {
      hand(reports.front(), true);
      reports.pop_front();
    }
    outbox.insert(outbox.end(), reports.begin(), reports.end());
    wake.notify_all();
  }

  // One report written by the client; false when the write is to fail. Called under `lock`.
  bool take(const unsigned char* d, size_t n) {
    if (n == 0) return true;
    if (d[0] == 2) {
      const int index = dataReportCount++;
      if (index == failDataWrite || n != kDataReportSize) return false;
      if (remaining == 0) return true; // not expected: dropped
      const size_t k = std::min(n - 1, remaining);
      file.insert(file.end(), d + 1, d + 1 + k);
      remaining -= k;
      if (early >= 0 && !earlyDone && static_cast<long>(file.size()) >= early) {
        earlyDone = true;
        reply(0x33333333);
      }
      if (remaining == 0 && !earlyDone) {
        reply(noComplete ? 0x12345678 : 0x88888888);
        loaded.emplace_back(fileAddress, file);
      }
      return true;
    }
    if (d[0] != 1 || n < 17 || jumped >= 0) return true;
    const unsigned type = static_cast<unsigned>(d[1]) << 8 | d[2];
    const unsigned address = be32(d + 3);
    const unsigned count = be32(d + 8);
    char text[64];
    std::snprintf(text, sizeof text, "%04X %08X %u", type, address, count);
    commandLog.push_back(text);
    switch (type) {
    case 0x0505:
      reply(0xF0F0F0F0);
      break;
    case 0x0404:
      fileAddress = address;
      remaining = count;
      file.clear();
      earlyDone = false;
      break;
    case 0x0101:
      reply(address == 0x401F4410 ? LOW_UID : address == 0x401F4420 ? HIGH_UID : 0, shortRegister);
      break;
    case 0x0B0B:
      if (secured || refuseJump) {
        reply(0x33333333); // the jump is refused; the ROM stays
        break;
      }
      jumped = address;
      reply(0, true);
      break;
    default:
      break;
    }
    return true;
  }

  // Hands over queued reports one at a time, each once the client has read the one before.
  void respond() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [this] { return stopping || !outbox.empty(); });
      if (stopping) return;
      if (!clientHasRead()) {
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hold.lock();
        continue;
      }
      hand(outbox.front(), false);
      outbox.pop_front();
    }
  }

  static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* rom = static_cast<HidSdpRom*>(self);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    bool ok;
    {
      std::lock_guard<std::mutex> hold(rom->lock);
      ok = rom->take(arg->data, arg->data_len);
    }
    if (ok)
      umockdev_ioctl_client_complete(client, static_cast<glong>(arg->data_len), 0);
    else
      umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned size = _IOC_SIZE(request);
    if (request == HIDIOCGRDESCSIZE) {
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
      *reinterpret_cast<int*>(d->data) = sizeof kDescriptor;
      umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == HIDIOCGRDESC) {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
      auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(d->data);
      descriptor->size = sizeof kDescriptor;
      std::memcpy(descriptor->value, kDescriptor, sizeof kDescriptor);
      umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == HIDIOCGRAWINFO) {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
      auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
      info->bustype = BUS_USB;
      info->vendor = static_cast<__s16>(static_cast<HidSdpRom*>(self)->vendorId);
      info->product = static_cast<__s16>(static_cast<HidSdpRom*>(self)->productId);
      umockdev_ioctl_client_complete(client, 0, 0);
    } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0))) {
      static const char name[] = "SDP boot ROM";
      g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
      const size_t n = std::min<size_t>(size, sizeof name);
      std::memcpy(d->data, name, n);
      umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
  }

  unsigned short vendorId, productId;
  UMockdevTestbed* bed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  int master = -1;     // owned by the testbed
  int clientSide = -1; // the terminal's other side, only to count what the client has not read

  std::mutex lock; // guards everything below
  std::condition_variable wake;
  bool stopping = false;
  std::chrono::steady_clock::time_point handedAt{}; // when the last report was written
  bool seenUnread = true;                           // ... and it has been seen unread since
  std::deque<Bytes> outbox;
  std::vector<std::string> commandLog;
  std::vector<std::pair<unsigned, Bytes>> loaded;
  unsigned fileAddress = 0;
  size_t remaining = 0;
  Bytes file;
  bool earlyDone = false;
  long jumped = -1;
  int dataReportCount = 0;
  std::thread responder;
};
