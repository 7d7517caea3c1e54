// Arrivals of the product line's devices on USB, reported by libusb's hotplug events.

#include "link/aUsbArrivals.h"

#include "link/Tessarine-C.h"
#include "link/aDebugging.h"

#include <chrono>

namespace {

// One event-handling slice of the watcher's thread: how late it sees a request to stop when
// the interruption missed it.
constexpr long sEVENT_SLICE_US = 50 * 1000;

} // namespace

aUsbArrivals::aUsbArrivals() {
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    aDebugging_Print(aDEBUG_USB, "libusb reports no USB arrivals here; waits poll\n");
    return;
  }
  // A context of its own keeps these events off the searches' shared context; on failure m_context
  // goes back to null, which makes the destructor do nothing.
  if (libusb_init(&m_context) != LIBUSB_SUCCESS || !m_context) {
    m_context = nullptr;
    return;
  }
  const int err = libusb_hotplug_register_callback(
      m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
      TESSARINE_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, sArrived, this,
      &m_callback);
  if (err != LIBUSB_SUCCESS) {
    aDebugging_Print(aDEBUG_USB, "USB arrivals cannot be watched: %s\n", libusb_error_name(err));
    libusb_exit(m_context);
    m_context = nullptr;
    return;
  }
  m_watching = true;
  m_thread = std::thread(&aUsbArrivals::handleEvents, this);
}

aUsbArrivals::~aUsbArrivals() {
  if (!m_context) return;
  // The flag is set before the interruption so the loop sees it on waking; an interruption that is
  // missed is caught at the end of the current 50 ms slice.
  m_stop.store(1);
  libusb_hotplug_deregister_callback(m_context, m_callback);
  libusb_interrupt_event_handler(m_context);
  if (m_thread.joinable()) m_thread.join();
  libusb_exit(m_context);
}

uint64_t aUsbArrivals::Arrivals() const {
  MutexLock lock(m_mutex);
  return m_count;
}

bool aUsbArrivals::WaitBeyond(uint64_t seen, unsigned ms) const {
  if (!m_watching) return false;
  MutexLock lock(m_mutex);
  // The predicate is checked under m_mutex before the first wait and after each wake-up, so a
  // spurious wake, or an arrival counted before the call, still gives the right answer.
  return lock.waitFor(m_arrived, std::chrono::milliseconds(ms),
                      [&]() NO_THREAD_SAFETY_ANALYSIS { return m_count > seen; });
}

int aUsbArrivals::sArrived(libusb_context*, libusb_device*, libusb_hotplug_event, void* reference) {
  auto* self = static_cast<aUsbArrivals*>(reference);
  {
    MutexLock lock(self->m_mutex);
    ++self->m_count;
  }
  // Notified after the lock is released, so woken waiters do not block at once on the mutex.
  self->m_arrived.notify_all();
  return 0; // stay registered
}

void aUsbArrivals::handleEvents() {
  while (!m_stop.load()) {
    timeval slice{0, sEVENT_SLICE_US};
    libusb_handle_events_timeout_completed(m_context, &slice, nullptr);
  }
}
