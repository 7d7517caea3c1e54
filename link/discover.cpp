// Module discovery: the specifier records and the transport-independent searches.

#include "link/discover.h"

#include "link/Tessarine-C.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

// calloc zeroes the whole record, so module, router and router_serial start at 0 ("not learnt")
// and the unused transport bytes are clear.
linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

// A plain byte copy of the fixed 128-byte record, including whichever union member the type uses.
linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (!spec) return nullptr;
  auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, spec, sizeof(linkSpec));
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  // A null pointer and a null specifier are both refused. Because success clears the caller's
  // pointer, a second destroy on it returns aErrParam instead of freeing twice.
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                    void* reference, uint32_t networkInterface) {
  if (!callback) return 0;
  switch (type) {
  case LINKTYPE_USB:
    return aDiscovery_EnumerateUSBModules(callback, reference);
  case LINKTYPE_TCPIP:
    return aDiscovery_EnumerateTCPIPModules(callback, reference, networkInterface);
  // The networked link types 4 to 7 all share one search.
  case 4:
  case 5:
  case 6:
  case LINKTYPE_AORBIT_LAST:
    return aDiscovery_Enumerate_aOrbitModules(callback, reference, networkInterface);
  default:
    return 0; // none, serial ports and unknown types find nothing
  }
}

namespace {

struct FindRequest {
  uint32_t serial;  // wanted serial number; 0 takes the first non-zero one
  linkSpec* result; // filled on the first match
  bool found;
};

bool sFindCallback(const linkSpec* spec, bool* counted, void* reference) {
  auto* request = static_cast<FindRequest*>(reference);
  // Returning true skips the module and keeps searching. With a wanted serial, every other serial
  // is skipped. With serial 0, only modules reporting 0 are skipped: for modules 0 and 0x1234, the
  // second is taken.
  if (request->serial ? spec->serial_num != request->serial : spec->serial_num == 0) return true;
  memcpy(request->result, spec, sizeof(linkSpec));
  request->found = true;
  *counted = true;
  // Returning false ends the search at the first match, so the result is never overwritten.
  return false;
}

linkSpec* sFind(linkType type, uint32_t serial, uint32_t networkInterface) {
  // The result is allocated with its type before searching. If nothing matches it is destroyed,
  // which also nulls it, so null is returned.
  FindRequest request{serial, aLinkSpec_Create(type), false};
  if (!request.result) return nullptr;
  aDiscovery_EnumerateModules(type, sFindCallback, &request, networkInterface);
  if (!request.found) aLinkSpec_Destroy(&request.result);
  return request.result;
}

} // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNum, uint32_t networkInterface) {
  // Serial 0 would make sFind take any module, so this search refuses it.
  if (serialNum == 0) return nullptr;
  return sFind(type, serialNum, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, networkInterface);
}

// ---- USB search -----------------------------------------------------------------------

namespace {

constexpr size_t sUSB_SERIAL_CHARS = 32; // serial strings read during discovery

} // namespace

uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference) {
  if (!callback) return 0;
  // Held for the whole search, so that a concurrent drop of the shared context cannot end
  // it under the device list.
  std::shared_ptr<libusb_context> context = Tessarine_libusb_acquire();
  if (!context) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context.get(), &list);
  if (count < 0) return 0;

  uint8_t counted = 0;
  bool goOn = true;
  for (ssize_t i = 0; i < count && goOn; ++i) {
    libusb_device* usb = list[i];
    if (!is_tessarine_device(usb)) continue;
    libusb_device_handle* handle = nullptr;
    // A module this process may not open is passed over silently;
    // aDiscovery_CountUSBModulesDenied() counts such modules.
    if (libusb_open(usb, &handle) != LIBUSB_SUCCESS) continue;
    libusb_device_descriptor descriptor{};
    unsigned char text[sUSB_SERIAL_CHARS + 1] = {0};
    // The length starts as an error, so a device without a serial string index is passed over by
    // the check below.
    int length = LIBUSB_ERROR_NOT_FOUND;
    if (libusb_get_device_descriptor(usb, &descriptor) == LIBUSB_SUCCESS &&
        descriptor.iSerialNumber != 0)
      length =
          libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    uint32_t serial = 0;
    // Only a string of exactly eight hexadecimal digits names a module.
    if (length > 0 && tsusb_parse_serial(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(length), &serial)) {
      linkSpec spec{};
      spec.type = LINKTYPE_USB;
      spec.serial_num = serial;
      // The model is the low byte of the USB product ID.
      spec.model = descriptor.idProduct & 0xFF;
      spec.t.usb.usb_id = serial;
      tsusb_location location;
      // When the location cannot be read, bus stays 0 ("not known") and the port path stays empty.
      if (tsusb_read_location(usb, &location)) {
        spec.t.usb.bus = location.bus;
        spec.t.usb.port_depth = location.depth;
        std::copy(location.ports, location.ports + location.depth, spec.t.usb.ports);
      }
      bool countIt = false;
      goOn = callback(&spec, &countIt, reference);
      // The count saturates at 255 rather than wrapping in the uint8_t.
      if (countIt && counted < UINT8_MAX) ++counted;
    }
    // The handle is closed for every opened device, whether or not its serial was usable.
    libusb_close(handle);
  }
  // The second argument releases each listed device along with the list.
  libusb_free_device_list(list, 1);
  return counted;
}

uint8_t aDiscovery_CountUSBModulesDenied(void) {
  std::shared_ptr<libusb_context> context = Tessarine_libusb_acquire();
  if (!context) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context.get(), &list);
  if (count < 0) return 0;
  uint8_t denied = 0;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* usb = list[i];
    if (!is_tessarine_device(usb)) continue;
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(usb, &handle);
    // Only an access refusal is counted; other open failures are not.
    if (opened == LIBUSB_SUCCESS)
      libusb_close(handle);
    else if (opened == LIBUSB_ERROR_ACCESS && denied < UINT8_MAX)
      ++denied;
  }
  libusb_free_device_list(list, 1);
  return denied;
}
