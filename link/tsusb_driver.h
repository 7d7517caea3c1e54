#pragma once
/// @file
/// A module on USB, opened by its serial number and driven either through the product line's
/// kernel driver (a character device per module) or from user space through libusb.
///
/// One device object is used by a link's reader thread (get) and writer thread (write) at
/// the same time; opening, closing and destroying happen while neither runs.

#include "link/aError.h"

#include <cstddef>
#include <cstdint>
#include <string>

/// Device node of a module under the kernel driver; "%08X" is its serial number.
#define TSUSB_KERNEL_NODE_FORMAT "/dev/tessarine.%08X"

/// Paths a device object drives its module by (tsusb_create_usb()).
/// States of a device object (tsusb_get_state()).
enum : uint8_t {
  TSUSB_PATH_KERNEL = 0, ///< the kernel driver's character device
  TSUSB_PATH_LIBUSB = 1, ///< user space through libusb
};

enum : uint8_t {
  TSUSB_STATE_NONE = 0,    ///< no object
  TSUSB_STATE_CREATED = 1, ///< made, never opened
  TSUSB_STATE_CLOSED = 2,  ///< closed after use
  TSUSB_STATE_OPENED = 3,  ///< interface not yet claimed
  TSUSB_STATE_READY = 4,   ///< open with its interface claimed; transfers flow
  TSUSB_STATE_FAILED = 5,  ///< after five consecutive I/O errors; only a reopen recovers
};

constexpr size_t TSUSB_RECEIVE_BUFFER = 1024;    ///< bytes one bulk read takes in
constexpr unsigned TSUSB_READ_TIMEOUT_MS = 1000; ///< time-out of one bulk read transfer
constexpr unsigned TSUSB_WRITE_TIMEOUT_MS = 50;  ///< time-out of one bulk write transfer
constexpr int TSUSB_WRITE_FAILURES = 10;         ///< failed transfers one write call may take
/// How long one get waits for its transfer before it answers "nothing yet". The transfer
/// itself keeps its full time-out and stays submitted; the next get goes on waiting for it.
/// Keeps the reader thread as responsive to a stop request as on a TCP link.
constexpr unsigned TSUSB_READ_SLICE_MS = 10;
/// Serial strings read from a module: at most this many characters, plus a terminator.
constexpr size_t TSUSB_SERIAL_CHARS = 256;

/// A module on USB opened through one of the two paths; an opaque record.
typedef struct tsusb_device tsusb_device;

constexpr size_t TSUSB_MAX_PORT_DEPTH = 7; ///< hub levels a location holds at most
/// Where a device is plugged in: its bus number and the hub port numbers from the root hub
/// down. A module that re-enumerates (restarts into its loader, or into new firmware) keeps
/// them; its address on the bus changes. A bus of 0 means "not known".
struct tsusb_location {
  uint8_t bus = 0;                           ///< the bus number; 0: not known
  uint8_t depth = 0;                         ///< port numbers in use
  uint8_t ports[TSUSB_MAX_PORT_DEPTH] = {0}; ///< the hub port numbers from the root hub down
};
/// True when both name the same bus and port path.
bool tsusb_same_location(const tsusb_location& a, const tsusb_location& b);
/// The location in the kernel's naming: "BUS-PORT.PORT...", e.g. "1-4.2"; "" when not known.
std::string tsusb_location_text(const tsusb_location& location);

/// A module's serial-number string: exactly eight hexadecimal digits, of either case, read as
/// the 32-bit number. False for anything else. Serial numbers are compared as numbers, never
/// as text.
bool tsusb_parse_serial(const char* text, size_t length, uint32_t* serial);

/// A device object in state created on path TSUSB_PATH_KERNEL or TSUSB_PATH_LIBUSB (the
/// libusb path also makes sure the shared context exists); null on failure.
tsusb_device* tsusb_create_usb(uint8_t path);
/// Closes a libusb handle still open, frees the object and nulls the pointer.
aErr tsusb_destroy(tsusb_device** device);

/// True when the kernel driver's node for that serial number exists.
bool tsusb_is_kernel_driver_installed(uint32_t serial_number);

/// Dispatch on the object's path. Opening answers aErrPermission when the system refuses the
/// device node (no access to the module's USB device, or to /dev/tessarine.SERIAL), also
/// when the module asked for was not found but another module could not be opened to read
/// its serial number.
aErr tsusb_open_tessarine_device(tsusb_device* device, const char* serial);
/// The same, and on the libusb path only a device at `location` is taken (null or a location
/// of bus 0: anywhere). The kernel-driver path names its node by the serial number alone.
aErr tsusb_open_tessarine_device_at(tsusb_device* device, const char* serial,
                                    const tsusb_location* location);
/// Where the open device is plugged in; false when not open through libusb.
bool tsusb_get_location(const tsusb_device* device, tsusb_location* location);
/// Writes `length` bytes to the module (up to TSUSB_WRITE_FAILURES failed transfers are
/// tried again). aErrNone when all were written; aErrParam for null arguments; aErrMode for a
/// device not open on its path; a transfer error (aErrIO) otherwise. The writer thread only.
aErr tsusb_write_to_device(tsusb_device* device, const uint8_t* data, size_t length);
/// One received byte into `*byte`: aErrNone, aErrNotReady when nothing came within
/// TSUSB_READ_SLICE_MS, aErrParam for null arguments, or a transfer error (aErrIO). The
/// reader thread only.
aErr tsusb_get_from_device(tsusb_device* device, uint8_t* byte);
/// Closes the device (releasing the interface); it can be opened again.
aErr tsusb_close_tessarine_device(tsusb_device* device);

// libusb path.
/// tsusb_open_tessarine_device_at() on the libusb path.
aErr tsusb_open_tessarine_USBlib_device(tsusb_device* device, const char* serial,
                                        const tsusb_location* location = nullptr);
/// tsusb_write_to_device() on the libusb path.
aErr tsusb_write_to_USBlib_device(tsusb_device* device, const uint8_t* data, size_t length);
/// tsusb_get_from_device() on the libusb path.
aErr tsusb_get_from_USBlib_device(tsusb_device* device, uint8_t* byte);
/// tsusb_close_tessarine_device() on the libusb path.
aErr tsusb_close_tessarine_USBlib_device(tsusb_device* device);

// Kernel-driver path.
/// tsusb_open_tessarine_device() on the kernel-driver path.
aErr tsusb_open_tessarine_kernel_device(tsusb_device* device, const char* serial);
/// tsusb_write_to_device() on the kernel-driver path.
aErr tsusb_write_to_kernel_device(tsusb_device* device, const uint8_t* data, size_t length);
/// tsusb_get_from_device() on the kernel-driver path.
aErr tsusb_get_from_kernel_device(tsusb_device* device, uint8_t* byte);
/// tsusb_close_tessarine_device() on the kernel-driver path.
aErr tsusb_close_tessarine_kernel_device(tsusb_device* device);

/// The object's state (TSUSB_STATE_NONE for null), for diagnostics and tests.
uint8_t tsusb_get_state(const tsusb_device* device);
/// The object's path (TSUSB_PATH_KERNEL or TSUSB_PATH_LIBUSB); 0xFF for null.
uint8_t tsusb_get_path(const tsusb_device* device);
/// Consecutive I/O errors counted so far.
uint8_t tsusb_get_error_count(tsusb_device* device);
