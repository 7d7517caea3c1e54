// USB access to a module: the libusb path and the kernel-driver path, and the error
// tolerance that lets a few transient transfer errors pass.

#include "link/tsusb_driver.h"

#include "link/Tessarine-C.h"
#include "link/aDebugging.h"
#include "link/unix_file.h"
#include "link/aThreadAnnotations.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint8_t sTOLERATED_ERRORS = 4; // absorbed in a row; the next one fails the device
constexpr int sKERNEL_WRITE_CALLS = 1000;
constexpr uint16_t sHIGH_SPEED_PACKET = 512; // a chunk of exactly this size goes as one less
constexpr uint16_t sDEFAULT_PACKET = 64;
constexpr int sCANCEL_WAIT_MS = 2000;

} // namespace

// Threads: the reader (get) owns the receive buffer and the IN transfer; the writer (write)
// uses the OUT endpoint. Both read the state and the endpoint fields, which change only
// while neither runs (open, close), except for the move to the failed state, which either
// side may make (hence atomic). `errorLock` guards `errorCount`, which both sides update.
struct tsusb_device {
  uint8_t path = TSUSB_PATH_LIBUSB;
  std::atomic<uint8_t> state{TSUSB_STATE_NONE};
  char serial[TSUSB_SERIAL_CHARS + 1] = {0};
  tsusb_location location; // of the open device (libusb path)

  // libusb path. The context reference keeps the context alive while the handle is open,
  // even when the shared one is dropped meanwhile.
  std::shared_ptr<libusb_context> context;
  libusb_device_handle* handle = nullptr;
  bool claimed = false;
  int interfaceNumber = -1;
  uint8_t outEndpoint = 0;
  uint8_t inEndpoint = 0;
  uint16_t inMaxPacket = 0;
  uint16_t outMaxPacket = 0;

  // Kernel-driver path.
  int fd = -1;

  // Reader only: bytes received and not yet handed out, and the IN transfer, which may
  // stay submitted from one get to the next.
  uint8_t receive[TSUSB_RECEIVE_BUFFER] = {0};
  size_t receiveNext = 0;
  size_t receiveCount = 0;
  libusb_transfer* inTransfer = nullptr;
  bool inPending = false;
  std::atomic<bool> inDone{false}; // set by the completion callback on any thread

  // Writer only: the OUT transfer, reused for every chunk. Completion is handed over through
  // the atomic flag, whichever thread's event handling completes it.
  libusb_transfer* outTransfer = nullptr;
  std::atomic<bool> outDone{false};

  Mutex errorLock;
  uint8_t errorCount GUARDED_BY(errorLock) = 0;
};

namespace {

enum class Direction { Read, Write };

// Consecutive I/O errors up to the fourth are absorbed: a read reports that no byte came,
// a write that its bytes were not written (never success: the caller lost them). The fifth
// and every later one is reported and leaves the device failed until it is reopened. Any
// other result ends the run of errors.
aErr sHandleErrorTolerance(tsusb_device* device, aErr result, Direction direction) {
  MutexLock lock(device->errorLock);
  if (result != aErrIO) {
    device->errorCount = 0;
    return result;
  }
  const uint8_t before = device->errorCount;
  if (device->errorCount < UINT8_MAX) ++device->errorCount;
  if (before < sTOLERATED_ERRORS && device->state != TSUSB_STATE_FAILED) {
    aDebugging_Print(aDEBUG_USB, "tsusb %s: I/O error %u absorbed\n", device->serial,
                     static_cast<unsigned>(before + 1));
    return direction == Direction::Read ? aErrNotReady : aErrWrite;
  }
  if (device->state.exchange(TSUSB_STATE_FAILED) != TSUSB_STATE_FAILED)
    aDebugging_Print(aDEBUG_USB, "tsusb %s: failed after %u I/O errors\n", device->serial,
                     static_cast<unsigned>(device->errorCount));
  return aErrIO;
}

// Result of a get or write by state, for every state but ready.
aErr sNotReadyResult(tsusb_device* device, Direction direction) {
  switch (device->state.load()) {
  case TSUSB_STATE_CLOSED:
    return aErrConnection;
  case TSUSB_STATE_FAILED:
    return sHandleErrorTolerance(device, aErrIO, direction);
  default:
    return aErrNotReady;
  }
}

void LIBUSB_CALL sInTransferDone(libusb_transfer* transfer) {
  static_cast<tsusb_device*>(transfer->user_data)->inDone = true;
}

void LIBUSB_CALL sOutTransferDone(libusb_transfer* transfer) {
  static_cast<tsusb_device*>(transfer->user_data)->outDone = true;
}

// Handles libusb events until `done` is set or `ms` pass.
void sAwait(tsusb_device* device, const std::atomic<bool>& done, unsigned ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    libusb_handle_events_timeout_completed(device->context.get(), &tv, nullptr);
  }
}

// Ends the IN transfer still in flight. A transfer that does not come back is left
// allocated rather than freed under libusb's feet.
void sCancelIn(tsusb_device* device) {
  if (device->inPending) {
    libusb_cancel_transfer(device->inTransfer);
    sAwait(device, device->inDone, sCANCEL_WAIT_MS);
    if (!device->inDone) {
      aDebugging_Print(aDEBUG_USB, "tsusb %s: IN transfer did not end; left behind\n",
                       device->serial);
      device->inTransfer = nullptr;
    }
    device->inPending = false;
    device->inDone = false;
  }
  if (device->inTransfer) libusb_free_transfer(device->inTransfer);
  device->inTransfer = nullptr;
}

// One bulk OUT transfer, waited for: a libusb error code, and the bytes that went out.
int sBulkOut(tsusb_device* device, const uint8_t* data, size_t length, int* transferred) {
  *transferred = 0;
  if (!device->outTransfer) device->outTransfer = libusb_alloc_transfer(0);
  if (!device->outTransfer) return LIBUSB_ERROR_NO_MEM;
  libusb_transfer* transfer = device->outTransfer;
  libusb_fill_bulk_transfer(transfer, device->handle, device->outEndpoint,
                            const_cast<uint8_t*>(data), static_cast<int>(length), sOutTransferDone,
                            device, TSUSB_WRITE_TIMEOUT_MS);
  device->outDone = false;
  const int err = libusb_submit_transfer(transfer);
  if (err != LIBUSB_SUCCESS) return err;
  sAwait(device, device->outDone, sCANCEL_WAIT_MS);
  if (!device->outDone) { // libusb's own time-out should have ended it long ago
    libusb_cancel_transfer(transfer);
    sAwait(device, device->outDone, sCANCEL_WAIT_MS);
    if (!device->outDone) {
      device->outTransfer = nullptr; // left behind rather than freed under libusb's feet
      return LIBUSB_ERROR_IO;
    }
  }
  *transferred = transfer->actual_length;
  switch (transfer->status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return LIBUSB_SUCCESS;
  case LIBUSB_TRANSFER_TIMED_OUT:
  case LIBUSB_TRANSFER_CANCELLED:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  default:
    return LIBUSB_ERROR_IO;
  }
}

// Finds the vendor interface in the first configuration, over all interfaces and alternate
// settings, and takes its bulk (or interrupt) endpoints.
bool sFindVendorInterface(libusb_device* usb, tsusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_config_descriptor(usb, 0, &config) != LIBUSB_SUCCESS || !config) return false;
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting && !found; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceClass != TESSARINE_USB_INTERFACE_CLASS ||
          setting.bInterfaceSubClass != TESSARINE_USB_INTERFACE_SUBCLASS ||
          setting.bInterfaceProtocol != TESSARINE_USB_INTERFACE_PROTOCOL)
        continue;
      uint8_t in = 0, out = 0;
      uint16_t inSize = 0, outSize = 0;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if (!(endpoint.bmAttributes & 0x02)) continue; // bulk or interrupt only
        if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          in = endpoint.bEndpointAddress;
          inSize = endpoint.wMaxPacketSize;
        } else {
          out = endpoint.bEndpointAddress;
          outSize = endpoint.wMaxPacketSize;
        }
      }
      if (!in || !out) continue;
      device->interfaceNumber = setting.bInterfaceNumber;
      device->inEndpoint = in;
      device->outEndpoint = out;
      device->inMaxPacket = inSize;
      device->outMaxPacket = outSize;
      found = true;
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

void sForgetHandle(tsusb_device* device) {
  sCancelIn(device);
  if (device->outTransfer) libusb_free_transfer(device->outTransfer); // never left in flight
  device->outTransfer = nullptr;
  if (device->handle) {
    if (device->claimed) libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
  }
  device->handle = nullptr;
  device->claimed = false;
  device->interfaceNumber = -1;
  device->inEndpoint = device->outEndpoint = 0;
  device->inMaxPacket = device->outMaxPacket = 0;
  device->receiveNext = device->receiveCount = 0;
  device->location = tsusb_location{};
  device->context.reset();
}

aErr sClaim(tsusb_device* device) {
  const int err = libusb_claim_interface(device->handle, device->interfaceNumber);
  switch (err) {
  case LIBUSB_SUCCESS:
    device->claimed = true;
    return aErrNone;
  case LIBUSB_ERROR_BUSY:
  case LIBUSB_ERROR_NO_DEVICE:
    return aErrBusy;
  case LIBUSB_ERROR_ACCESS:
    return aErrPermission;
  default:
    return aErrUnknown;
  }
}

} // namespace

// ---- the object -------------------------------------------------------------------------

tsusb_device* tsusb_create_usb(uint8_t path) {
  if (path != TSUSB_PATH_KERNEL && path != TSUSB_PATH_LIBUSB) return nullptr;
  if (path == TSUSB_PATH_LIBUSB && !Tessarine_libusb_acquire()) return nullptr;
  auto* device = new (std::nothrow) tsusb_device;
  if (!device) return nullptr;
  device->path = path;
  device->state = TSUSB_STATE_CREATED;
  return device;
}

aErr tsusb_destroy(tsusb_device** device) {
  if (!device || !*device) return aErrParam;
  tsusb_device* d = *device;
  *device = nullptr;
  sForgetHandle(d);
  if (d->fd >= 0) close(d->fd);
  delete d;
  return aErrNone;
}

bool tsusb_is_kernel_driver_installed(uint32_t serial_number) {
  char node[64];
  snprintf(node, sizeof node, TSUSB_KERNEL_NODE_FORMAT, serial_number);
  return aFile_Exists(node);
}

uint8_t tsusb_get_state(const tsusb_device* device) {
  return device ? device->state.load() : static_cast<uint8_t>(TSUSB_STATE_NONE);
}

uint8_t tsusb_get_path(const tsusb_device* device) {
  return device ? device->path : 0xFF;
}

uint8_t tsusb_get_error_count(tsusb_device* device) {
  if (!device) return 0;
  MutexLock lock(device->errorLock);
  return device->errorCount;
}

bool tsusb_same_location(const tsusb_location& a, const tsusb_location& b) {
  return a.bus == b.bus && a.depth == b.depth && std::equal(a.ports, a.ports + a.depth, b.ports);
}

std::string tsusb_location_text(const tsusb_location& location) {
  if (location.bus == 0) return "";
  std::string text = std::to_string(location.bus);
  for (uint8_t i = 0; i < location.depth && i < TSUSB_MAX_PORT_DEPTH; ++i)
    text += (i == 0 ? "-" : ".") + std::to_string(location.ports[i]);
  return text;
}

bool tsusb_parse_serial(const char* text, size_t length, uint32_t* serial) {
  if (!text || !serial || length != 8) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

bool tsusb_get_location(const tsusb_device* device, tsusb_location* location) {
  if (!device || !location || device->path != TSUSB_PATH_LIBUSB || !device->handle) return false;
  *location = device->location;
  return location->bus != 0;
}

aErr tsusb_open_tessarine_device(tsusb_device* device, const char* serial) {
  return tsusb_open_tessarine_device_at(device, serial, nullptr);
}

aErr tsusb_open_tessarine_device_at(tsusb_device* device, const char* serial,
                                    const tsusb_location* location) {
  if (!device) return aErrParam;
  return device->path == TSUSB_PATH_KERNEL
             ? tsusb_open_tessarine_kernel_device(device, serial)
             : tsusb_open_tessarine_USBlib_device(device, serial, location);
}

aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* data, size_t length) {
  if (!device) return aErrParam;
  return device->path == TSUSB_PATH_KERNEL ? tsusb_write_to_kernel_device(device, data, length)
                                           : tsusb_write_to_USBlib_device(device, data, length);
}

aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte) {
  if (!device) return aErrParam;
  return device->path == TSUSB_PATH_KERNEL ? tsusb_get_from_kernel_device(device, byte)
                                           : tsusb_get_from_USBlib_device(device, byte);
}

aErr tsusb_close_tessarine_device(tsusb_device* device) {
  if (!device) return aErrParam;
  return device->path == TSUSB_PATH_KERNEL ? tsusb_close_tessarine_kernel_device(device)
                                           : tsusb_close_tessarine_USBlib_device(device);
}

// ---- libusb path ------------------------------------------------------------------------

namespace {

tsusb_location sLocationOf(libusb_device* usb) {
  tsusb_location location;
  const int depth = libusb_get_port_numbers(usb, location.ports, TSUSB_MAX_PORT_DEPTH);
  if (depth < 0) return tsusb_location{};
  location.bus = libusb_get_bus_number(usb);
  location.depth = static_cast<uint8_t>(depth);
  return location;
}

// The wanted serial number against a device's string: as numbers when both are module
// serial numbers ("00ab12cd" is module 00AB12CD), else as exact text.
bool sSerialMatches(const char* wanted, const unsigned char* text, int length) {
  if (length < 0) return false;
  uint32_t a = 0, b = 0;
  if (tsusb_parse_serial(wanted, std::strlen(wanted), &a) &&
      tsusb_parse_serial(reinterpret_cast<const char*>(text), static_cast<size_t>(length), &b))
    return a == b;
  return std::strcmp(reinterpret_cast<const char*>(text), wanted) == 0;
}

} // namespace

bool tsusb_read_location(libusb_device* usb, tsusb_location* location) {
  if (!usb || !location) return false;
  *location = sLocationOf(usb);
  return location->bus != 0;
}

aErr tsusb_open_tessarine_USBlib_device(tsusb_device* device, const char* serial,
                                        const tsusb_location* location) {
  if (!device || !serial) return aErrParam;
  const bool pinned = location && location->bus != 0;
  if (device->path != TSUSB_PATH_LIBUSB) return aErrMode;
  if (device->state == TSUSB_STATE_NONE) return aErrResource;
  if (device->handle) return aErrBusy; // already open

  std::shared_ptr<libusb_context> context = Tessarine_libusb_acquire();
  if (!context) return aErrResource;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context.get(), &list);
  if (count < 0) return aErrResource;

  aErr result = aErrNotFound;
  // A module that may not be opened cannot tell its serial number: when the one asked for is
  // not found among the others, it may be that one, and the caller learns why.
  bool denied = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* usb = list[i];
    if (!is_tessarine_device(usb)) continue;
    const tsusb_location at = sLocationOf(usb);
    if (pinned && !tsusb_same_location(at, *location)) continue;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(usb, &handle);
    if (opened == LIBUSB_ERROR_ACCESS) denied = true;
    if (opened != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor descriptor{};
    unsigned char text[TSUSB_SERIAL_CHARS + 1] = {0};
    int length = LIBUSB_ERROR_NOT_FOUND;
    if (libusb_get_device_descriptor(usb, &descriptor) == LIBUSB_SUCCESS &&
        descriptor.iSerialNumber != 0)
      length =
          libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (!sSerialMatches(serial, text, length)) {
      libusb_close(handle);
      continue;
    }

    std::snprintf(device->serial, sizeof device->serial, "%s", serial);
    device->location = at;
    device->handle = handle;
    device->context = context;
    device->state = TSUSB_STATE_OPENED;
    if (!sFindVendorInterface(usb, device)) {
      result = aErrConfiguration;
    } else {
      result = sClaim(device);
    }
    if (result == aErrNone) {
      device->receiveNext = device->receiveCount = 0;
      {
        MutexLock lock(device->errorLock);
        device->errorCount = 0;
      }
      device->state = TSUSB_STATE_READY;
    } else {
      sForgetHandle(device);
      device->state = TSUSB_STATE_CLOSED;
    }
    aDebugging_Print(aDEBUG_USB, "tsusb open %s: %s\n", serial, aError_GetErrorText(result));
    break;
  }
  libusb_free_device_list(list, 1);
  if (result == aErrNotFound && denied) result = aErrPermission;
  return result;
}

aErr tsusb_get_from_USBlib_device(tsusb_device* device, uint8_t* byte) {
  if (!device || !byte) return aErrParam;
  if (device->path != TSUSB_PATH_LIBUSB) return aErrMode;
  if (device->receiveNext < device->receiveCount) {
    *byte = device->receive[device->receiveNext++];
    return aErrNone;
  }
  if (device->state != TSUSB_STATE_READY) return sNotReadyResult(device, Direction::Read);

  if (!device->inPending) {
    if (!device->inTransfer) device->inTransfer = libusb_alloc_transfer(0);
    if (!device->inTransfer) return aErrMemory;
    libusb_fill_bulk_transfer(device->inTransfer, device->handle, device->inEndpoint,
                              device->receive, sizeof device->receive, sInTransferDone, device,
                              TSUSB_READ_TIMEOUT_MS);
    device->inDone = false;
    const int err = libusb_submit_transfer(device->inTransfer);
    if (err != LIBUSB_SUCCESS) {
      aDebugging_Print(aDEBUG_USB, "tsusb %s: IN submit: %s\n", device->serial,
                       libusb_error_name(err));
      return sHandleErrorTolerance(device, aErrIO, Direction::Read);
    }
    device->inPending = true;
  }
  sAwait(device, device->inDone, TSUSB_READ_SLICE_MS);
  if (!device->inDone) return aErrNotReady; // still in flight: the next get waits on

  device->inPending = false;
  device->inDone = false;
  const libusb_transfer* transfer = device->inTransfer;
  aErr result = aErrNone;
  switch (transfer->status) {
  case LIBUSB_TRANSFER_COMPLETED:
  case LIBUSB_TRANSFER_TIMED_OUT: // keeps what arrived before the time-out
  case LIBUSB_TRANSFER_CANCELLED:
    device->receiveCount = static_cast<size_t>(transfer->actual_length);
    device->receiveNext = 0;
    result = device->receiveCount ? aErrNone : aErrNotReady;
    break;
  case LIBUSB_TRANSFER_STALL:
    aDebugging_Print(aDEBUG_USB, "tsusb %s: IN stall\n", device->serial);
    libusb_clear_halt(device->handle, device->inEndpoint);
    result = aErrNotReady;
    break;
  default:
    aDebugging_Print(aDEBUG_USB, "tsusb %s: IN transfer status %d\n", device->serial,
                     static_cast<int>(transfer->status));
    result = aErrIO;
    break;
  }
  result = sHandleErrorTolerance(device, result, Direction::Read);
  if (result == aErrNone) *byte = device->receive[device->receiveNext++];
  return result;
}

aErr tsusb_write_to_USBlib_device(tsusb_device* device, const uint8_t* data, size_t length) {
  if (!device || (!data && length)) return aErrParam;
  if (device->path != TSUSB_PATH_LIBUSB) return aErrMode;
  if (device->state != TSUSB_STATE_READY) return sNotReadyResult(device, Direction::Write);

  const size_t packet = device->outMaxPacket ? device->outMaxPacket : sDEFAULT_PACKET;
  size_t sent = 0;
  int failures = 0;
  bool ioFailure = false;   // the last failed transfer was more than a time-out
  bool clearFailed = false; // a stalled endpoint could not be cleared
  while (sent < length && failures < TSUSB_WRITE_FAILURES) {
    size_t chunk = std::min(length - sent, packet);
    if (chunk == sHIGH_SPEED_PACKET) chunk = sHIGH_SPEED_PACKET - 1;
    int transferred = 0;
    const int err = sBulkOut(device, data + sent, chunk, &transferred);
    if (transferred > 0) sent += static_cast<size_t>(transferred);
    if (err == LIBUSB_SUCCESS) continue;
    ++failures;
    ioFailure = err != LIBUSB_ERROR_TIMEOUT;
    aDebugging_Print(aDEBUG_USB, "tsusb %s: OUT transfer: %s\n", device->serial,
                     libusb_error_name(err));
    if (err == LIBUSB_ERROR_PIPE &&
        libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS)
      clearFailed = true;
    if (err == LIBUSB_ERROR_NO_DEVICE) break; // gone: retrying cannot help
  }
  aErr result = aErrNone;
  if (clearFailed || (sent < length && ioFailure))
    result = aErrIO;
  else if (sent < length)
    result = aErrWrite;
  return sHandleErrorTolerance(device, result, Direction::Write);
}

aErr tsusb_close_tessarine_USBlib_device(tsusb_device* device) {
  if (!device) return aErrParam;
  if (device->path != TSUSB_PATH_LIBUSB || !device->handle) return aErrMode;
  sForgetHandle(device);
  device->state = TSUSB_STATE_CLOSED;
  return aErrNone;
}

// ---- kernel-driver path -----------------------------------------------------------------

aErr tsusb_open_tessarine_kernel_device(tsusb_device* device, const char* serial) {
  if (!device || !serial) return aErrParam;
  if (device->path != TSUSB_PATH_KERNEL) return aErrMode;
  if (device->fd >= 0) return aErrBusy;
  const std::string node = std::string("/dev/tessarine.") + serial;
  const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return aErrPermission;
    return errno == EBUSY ? aErrBusy : aErrIO;
  }
  device->fd = fd;
  std::snprintf(device->serial, sizeof device->serial, "%s", serial);
  device->state = TSUSB_STATE_READY;
  return aErrNone;
}

aErr tsusb_get_from_kernel_device(tsusb_device* device, uint8_t* byte) {
  if (!device || !byte) return aErrParam;
  if (device->path != TSUSB_PATH_KERNEL || device->fd < 0) return aErrMode;
  // Waits a short while for input first, so that a reader whose driver never times out
  // still comes back to notice a stop request.
  pollfd p{device->fd, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(TSUSB_READ_SLICE_MS));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
  if (ready < 0) return aErrIO;
  const ssize_t n = read(device->fd, byte, 1);
  if (n == 1) return aErrNone;
  if (n == 0) return aErrNotReady;
  if (errno == EFAULT || errno == EAGAIN || errno == EINTR)
    return aErrNotReady; // EFAULT: the driver's time-out
  return aErrIO;
}

aErr tsusb_write_to_kernel_device(tsusb_device* device, const uint8_t* data, size_t length) {
  if (!device || (!data && length)) return aErrParam;
  if (device->path != TSUSB_PATH_KERNEL || device->fd < 0) return aErrMode;
  size_t sent = 0;
  for (int call = 0; call < sKERNEL_WRITE_CALLS && sent < length; ++call) {
    const ssize_t n = write(device->fd, data + sent, length - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return aErrIO;
    sent += static_cast<size_t>(n);
  }
  return sent == length ? aErrNone : aErrIO;
}

aErr tsusb_close_tessarine_kernel_device(tsusb_device* device) {
  if (!device) return aErrParam;
  if (device->path != TSUSB_PATH_KERNEL) return aErrMode;
  if (device->fd < 0) return aErrNone;
  const int fd = device->fd;
  device->fd = -1;
  device->state = TSUSB_STATE_CLOSED;
  return close(fd) == 0 ? aErrNone : aErrCancel;
}
