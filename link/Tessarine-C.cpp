// The shared libusb context and the module identification test.

#include "link/Tessarine-C.h"

#include "link/aDebugging.h"
#include "link/aThreadAnnotations.h"

namespace {

// Guards sContext. The context itself is reference counted: every open device holds its
// own reference, so forgetting the shared one never frees what an open handle uses.
Mutex sContextMutex;
std::shared_ptr<libusb_context> sContext GUARDED_BY(sContextMutex);

void sEndContext(libusb_context* context) {
  aDebugging_Print(aDEBUG_USB, "libusb context %p ends\n", static_cast<void*>(context));
  libusb_exit(context);
}

} // namespace

std::shared_ptr<libusb_context> Tessarine_libusb_acquire(void) {
  MutexLock lock(sContextMutex);
  if (!sContext) {
    libusb_context* context = nullptr;
    const int err = libusb_init(&context);
    if (err != LIBUSB_SUCCESS || !context) {
      aDebugging_Print(aDEBUG_USB, "libusb_init failed: %s\n", libusb_error_name(err));
      return nullptr;
    }
    sContext.reset(context, sEndContext);
    aDebugging_Print(aDEBUG_USB, "libusb context %p made\n", static_cast<void*>(context));
  }
  return sContext;
}

libusb_context* Tessarine_libusb_context(void) {
  return Tessarine_libusb_acquire().get();
}

libusb_context* Tessarine_libusb_init(void) {
  return Tessarine_libusb_context();
}

void Tessarine_libusb_exit(void) {
  std::shared_ptr<libusb_context> old;
  {
    MutexLock lock(sContextMutex);
    old.swap(sContext);
  }
  // The last reference may end the context here, outside the lock: libusb_exit joins
  // libusb's own threads and must not hold up other users of the mutex.
}

bool is_tessarine_device(libusb_device* device) {
  if (!device) return false;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  return descriptor.idVendor == TESSARINE_USB_VENDOR_ID &&
         (descriptor.idProduct & TESSARINE_USB_PRODUCT_NOT_MODULE) == 0;
}
