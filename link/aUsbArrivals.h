#pragma once
/// @file
/// Arrivals of the product line's devices on USB, for a wait that should end as soon as a
/// module comes back (a module restarting into its loader or its new firmware leaves the bus
/// and is plugged in again). libusb reports the arrivals (hotplug, from udev) on a context of
/// the watcher's own, whose events a thread of its own handles; the shared context of the
/// searches is left alone. Where libusb cannot report arrivals the watcher says so, and the
/// waiter looks for the module at short intervals instead.

#include "link/aThreadAnnotations.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

/// Watches for the product line's devices arriving on USB for as long as it lives. Made and
/// ended by one thread; Arrivals() and WaitBeyond() may be called from any thread.
class aUsbArrivals {
public:
  /** Starts watching: its own libusb context, a hotplug callback for the product line's
   * vendor id and the thread that handles the context's events. When libusb cannot report
   * arrivals (no hotplug support, or the context or the callback cannot be made) nothing is
   * started and Watching() is false. */
  aUsbArrivals();
  /** Stops the thread (within one event-handling slice, 50 ms) and ends the context. */
  ~aUsbArrivals();
  aUsbArrivals(const aUsbArrivals&) = delete;
  aUsbArrivals& operator=(const aUsbArrivals&) = delete;

  /** Whether arrivals are reported.
   * @return true when the callback is registered and its thread runs; false when the caller
   *         must look for itself (at most 100 ms apart). */
  bool Watching() const { return m_watching; }
  /** How many devices of the vendor arrived since the watcher started.
   * @return the count; 0 when not watching. */
  uint64_t Arrivals() const;
  /** Waits until more than `seen` devices have arrived, or `ms` milliseconds passed.
   * @param seen a count read from Arrivals() before the caller last looked at the bus.
   * @param ms the longest wait; 0 only looks.
   * @return true as soon as the count is beyond `seen` (at once when it already is); false
   *         when the time passed, or at once when not watching. */
  bool WaitBeyond(uint64_t seen, unsigned ms) const;

private:
  static int sArrived(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                      void* reference);
  void handleEvents();

  libusb_context* m_context = nullptr;
  libusb_hotplug_callback_handle m_callback = 0;
  bool m_watching = false;
  std::atomic<int> m_stop{0};
  std::thread m_thread;
  mutable Mutex m_mutex;
  mutable std::condition_variable m_arrived;
  uint64_t m_count GUARDED_BY(m_mutex) = 0;
};
