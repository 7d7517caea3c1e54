// The USB stream over a device object of tsusb_driver.

#include "link/unix_streamusb.h"

#include "link/tsusb_driver.h"

#include <cstdio>
#include <new>

namespace {

// Marker stored in every live record; sRecord accepts a reference only while its check field
// equals this value, and sDelete clears the field before freeing the record.
constexpr uint16_t sUSB_STREAM_CHECK = 0xDEAD;

struct UsbStream {
  uint32_t serial;
  tsusb_device* device;
  uint16_t check;
};

// Returns the reference as a record, or null when it is null or its check field does not match, so
// each callback answers aErrParam instead of reaching the device.
UsbStream* sRecord(void* reference) {
  auto* record = static_cast<UsbStream*>(reference);
  return record && record->check == sUSB_STREAM_CHECK ? record : nullptr;
}

aErr sGet(char* byte, void* reference) {
  UsbStream* record = sRecord(reference);
  if (!record || !byte) return aErrParam;
  return tsusb_get_from_device(record->device, reinterpret_cast<uint8_t*>(byte));
}

aErr sWrite(const char* data, size_t length, void* reference) {
  UsbStream* record = sRecord(reference);
  if (!record) return aErrParam;
  return tsusb_write_to_device(record->device, reinterpret_cast<const uint8_t*>(data), length);
}

aErr sPut(const char* byte, void* reference) {
  return sWrite(byte, 1, reference);
}

// Closes and frees everything; a failed close is reported, but the stream is gone either
// way (its owner frees the stream around this record, so keeping the record would only leak
// it).
aErr sDelete(void* reference) {
  UsbStream* record = sRecord(reference);
  if (!record) return aErrParam;
  aErr err = tsusb_close_tessarine_device(record->device);
  if (err == aErrMode) err = aErrNone; // nothing was open
  tsusb_destroy(&record->device);
  record->check = 0;
  delete record;
  return err;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serial_number, aStreamRef* stream) {
  return aStream_CreateUSBAt(serial_number, nullptr, stream);
}

aErr aStream_CreateUSBAt(uint32_t serial_number, const tsusb_location* location,
                         aStreamRef* stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  if (serial_number == 0) return aErrParam;

  // The serial number chooses the access path: the kernel-driver node when a driver is installed
  // for it, otherwise libusb.
  const uint8_t path =
      tsusb_is_kernel_driver_installed(serial_number) ? TSUSB_PATH_KERNEL : TSUSB_PATH_LIBUSB;
  tsusb_device* device = tsusb_create_usb(path);
  if (!device) return aErrResource;
  // Allocating with nothrow turns failure into a null check, so the device object can be destroyed
  // before aErrMemory is returned.
  auto* record = new (std::nothrow) UsbStream{serial_number, device, sUSB_STREAM_CHECK};
  if (!record) {
    tsusb_destroy(&device);
    return aErrMemory;
  }

  // Eight uppercase hex digits plus the terminator: serial 0x1A2B is sent to the open as
  // "00001A2B".
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", serial_number);
  const aErr err = tsusb_open_tessarine_device_at(device, serial, location);
  if (err != aErrNone) {
    tsusb_destroy(&record->device);
    delete record;
    return err;
  }
  *stream = aStream_Create(sGet, sPut, sWrite, sDelete, record);
  // The device is closed and the record freed here only because no stream took ownership of them;
  // once a stream exists, sDelete frees them.
  if (!*stream) {
    tsusb_close_tessarine_device(device);
    tsusb_destroy(&record->device);
    delete record;
    return aErrMemory;
  }
  return aErrNone;
}
