#include "peers/simmodule/UsbDevice.h"

#include <umockdev.h>

#include <arpa/inet.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace simmodule {

namespace {

std::string hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

void put16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

Bytes deviceDescriptor(const UsbIdentity& identity) {
  Bytes d = {18, USB_DT_DEVICE, 0x00, 0x02, 0x00, 0x00, 0x00, 64};
  put16(d, identity.vendor);
  put16(d, identity.product);
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1}); // manufacturer, product, serial strings; one configuration
  return d;
}

Bytes configDescriptor(const UsbIdentity& identity) {
  Bytes d = {9, USB_DT_CONFIG, 32, 0, 1, 1, 0, 0x80, 50};
  const uint8_t subclass = identity.vendorInterface ? 0x88 : 0x00;
  const uint8_t protocol = identity.vendorInterface ? 0x10 : 0x00;
  d.insert(d.end(), {9, USB_DT_INTERFACE, 0, 0, 2, 0xFF, subclass, protocol, 0});
  d.insert(d.end(), {7, USB_DT_ENDPOINT, kUsbOutEndpoint, USB_ENDPOINT_XFER_BULK});
  put16(d, identity.maxPacket);
  d.push_back(0);
  d.insert(d.end(), {7, USB_DT_ENDPOINT, kUsbInEndpoint, USB_ENDPOINT_XFER_BULK});
  put16(d, identity.maxPacket);
  d.push_back(0);
  return d;
}

Bytes stringDescriptor(const std::string& text) {
  Bytes d = {static_cast<uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Connects to a module's TCP listener on 127.0.0.1. -1 on failure.
int connectModule(const Module& module) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(module.port());
  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  // While the module restarts nothing listens on its port, and a connection attempt to a
  // loopback port can then meet itself when its own end gets that port: not a module.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      local.sin_port == address.sin_port) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Not a socket (a terminal): plain write.
      const ssize_t w = n < 0 && errno == ENOTSOCK ? write(fd, bytes, length) : -1;
      if (w <= 0) return false;
      bytes += w;
      length -= static_cast<size_t>(w);
      continue;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Carries a module's packet stream: bytes from the module go to `fromModule` (or are
// written to `local`); bytes for the module go out through `toModule` (and, with a local
// descriptor, whatever arrives on it). When the module ends the connection, `gone` is
// called on the bridge's thread.
class Bridge {
public:
  Bridge(int moduleFd, int local, std::function<void(const uint8_t*, size_t)> fromModule,
         std::function<void()> gone = nullptr)
      : moduleFd_(moduleFd), local_(local), fromModule_(std::move(fromModule)),
        gone_(std::move(gone)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread(&Bridge::run, this);
  }
  ~Bridge() {
    stopping_ = true;
    const uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    close(moduleFd_);
    close(wakeFd_);
  }
  bool toModule(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return writeAll(moduleFd_, bytes, length);
  }

private:
  void run() {
    uint8_t buffer[4096];
    while (!stopping_) {
      pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {moduleFd_, POLLIN, 0}, {local_, POLLIN, 0}};
      const nfds_t count = local_ >= 0 ? 3 : 2;
      if (poll(fds, count, 1000) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        const ssize_t n = read(moduleFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // the module went away
          if (gone_ && !stopping_) gone_();
          return;
        }
        if (local_ >= 0)
          writeAll(local_, buffer, static_cast<size_t>(n));
        else
          fromModule_(buffer, static_cast<size_t>(n));
      }
      if (count == 3 && (fds[2].revents & POLLIN)) {
        const ssize_t n = read(local_, buffer, sizeof buffer);
        if (n > 0) toModule(buffer, static_cast<size_t>(n));
      }
    }
  }

  int moduleFd_;
  int local_;
  int wakeFd_ = -1;
  std::function<void(const uint8_t*, size_t)> fromModule_;
  std::function<void()> gone_;
  std::atomic<bool> stopping_{false};
  std::mutex sendMutex_;
  std::thread thread_;
};

} // namespace

// ---- device state, shared by umockdev's worker thread, the bridge and the test ----------

struct UsbDevice::State {
  UsbIdentity identity;
  Bytes device;
  Bytes config;
  std::string syspath;
  std::string devnode;
  int port = 0; // the root hub's port it is plugged into
  // For a device that follows its module: the serial string it shows when it is plugged in
  // again (empty function: the same as now). Set before the device is on the bus.
  std::function<std::string()> serialNow;

  mutable std::mutex mutex; // guards everything below
  // A transfer belongs to the open of the device (the client) that submitted it: only that
  // client may reap it, as with the kernel's per-file URB lists.
  struct Urb {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;
  };
  std::deque<Urb> pendingIn; // submitted IN transfers waiting for bytes
  std::deque<Urb> reapable;  // finished transfers for their client to reap
  Bytes inFifo;              // module bytes not yet sent to the host
  bool haltedIn = false;
  bool haltedOut = false;
  int failIn = 0;
  int failOut = 0;
  bool unplugged = false;
  bool claimed = false;
  UMockdevIoctlClient* claimant = nullptr; // the open of the device that holds the claim
  UsbObserved observed;

  std::unique_ptr<Bridge> bridge; // set once before the device is plugged in
  GObject* handler = nullptr;

  ~State() {
    bridge.reset();
    for (const Urb& u : pendingIn)
      g_object_unref(u.data);
    for (const Urb& u : reapable)
      g_object_unref(u.data);
    if (handler) g_object_unref(handler);
  }

  static usbdevfs_urb* urb(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
  }

  void finish(const Urb& u, int status, size_t actual) {
    urb(u.data)->status = status;
    urb(u.data)->actual_length = static_cast<int>(actual);
    reapable.push_back(u);
  }

  // Caller holds the mutex. Hands module bytes to waiting IN transfers, or ends them with
  // the fault due.
  void serveIn() {
    while (!pendingIn.empty()) {
      const Urb data = pendingIn.front();
      if (unplugged) {
        finish(data, -ENODEV, 0);
      } else if (haltedIn) {
        finish(data, -EPIPE, 0);
      } else if (failIn > 0) {
        --failIn;
        finish(data, -EPROTO, 0);
      } else if (!inFifo.empty()) {
        usbdevfs_urb* u = urb(data.data);
        const size_t n = std::min(static_cast<size_t>(u->buffer_length), inFifo.size());
        std::memcpy(u->buffer, inFifo.data(), n);
        inFifo.erase(inFifo.begin(), inFifo.begin() + static_cast<long>(n));
        observed.bytesIn += n;
        finish(data, 0, n);
      } else {
        return;
      }
      pendingIn.pop_front();
    }
  }

  void fromModule(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    inFifo.insert(inFifo.end(), bytes, bytes + length);
    serveIn();
  }

  // A control transfer on endpoint 0; false stalls it.
  bool control(const usb_ctrlrequest& setup, uint8_t* data, size_t* actual) {
    *actual = 0;
    const uint16_t value = le16toh(setup.wValue);
    const uint16_t length = le16toh(setup.wLength);
    if (setup.bRequestType == USB_DIR_IN && setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
      Bytes d;
      switch (value >> 8) {
      case USB_DT_DEVICE:
        d = device;
        break;
      case USB_DT_CONFIG:
        d = config;
        break;
      case USB_DT_STRING:
        switch (value & 0xFF) {
        case 0:
          d = {4, USB_DT_STRING, 0x09, 0x04};
          break;
        case 1:
          d = stringDescriptor("Simulated module maker");
          break;
        case 2:
          d = stringDescriptor("Simulated module");
          break;
        case 3:
          d = stringDescriptor(identity.serial);
          ++observed.opens;
          break;
        }
        break;
      }
      if (d.empty()) return false;
      *actual = std::min<size_t>(length, d.size());
      std::memcpy(data, d.data(), *actual);
      return true;
    }
    if (setup.bRequestType == USB_DIR_OUT && setup.bRequest == USB_REQ_SET_CONFIGURATION)
      return true;
    if (setup.bRequestType == USB_RECIP_INTERFACE && setup.bRequest == USB_REQ_SET_INTERFACE)
      return true;
    return false;
  }

  // Runs on umockdev's worker thread: every answer is given at once, never waited for.
  gboolean ioctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(d->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      const unsigned interface = *reinterpret_cast<unsigned*>(d->data);
      std::lock_guard<std::mutex> lock(mutex);
      int err = 0;
      if (interface != 0)
        err = EINVAL;
      else if (unplugged)
        err = ENODEV;
      else if (request == USBDEVFS_CLAIMINTERFACE && claimed)
        err = EBUSY; // held through another open of the device
      if (err) {
        if (request == USBDEVFS_CLAIMINTERFACE) ++observed.refusedClaims;
        umockdev_ioctl_client_complete(client, -1, err);
        return TRUE;
      }
      claimed = request == USBDEVFS_CLAIMINTERFACE;
      claimant = claimed ? client : nullptr;
      ++(claimed ? observed.claims : observed.releases);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
      g_autoptr(UMockdevIoctlData) d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      const unsigned endpoint = *reinterpret_cast<unsigned*>(d->data);
      std::lock_guard<std::mutex> lock(mutex);
      if (endpoint == kUsbInEndpoint) {
        haltedIn = false;
        ++observed.clearHaltIn;
      } else if (endpoint == kUsbOutEndpoint) {
        haltedOut = false;
        ++observed.clearHaltOut;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_GETDRIVER: // no kernel driver bound to the interface
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      return submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find_if(reapable.begin(), reapable.end(),
                             [&](const Urb& u) { return u.client == client; });
      if (it == reapable.end()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      UMockdevIoctlData* data = it->data;
      reapable.erase(it);
      g_autoptr(UMockdevIoctlData) pointer =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
      umockdev_ioctl_data_set_ptr(pointer, 0, data);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(data);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      const gulong address = *reinterpret_cast<gulong*>(arg->data);
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find_if(pendingIn.begin(), pendingIn.end(), [&](const Urb& u) {
        return u.client == client && u.data->client_addr == address;
      });
      if (it == pendingIn.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL); // finished already
        return TRUE;
      }
      const Urb data = *it;
      pendingIn.erase(it);
      finish(data, -ENOENT, 0);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    default:
      std::fprintf(stderr, "simmodule usb: unhandled ioctl 0x%lx\n", request);
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
    }
  }

  // An open of the device was closed (its process may have ended without a word): as the
  // kernel does, its claim is released and its transfers are dropped.
  void vanished(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex);
    if (claimant == client) {
      claimed = false;
      claimant = nullptr;
    }
    for (std::deque<Urb>* list : {&pendingIn, &reapable})
      for (auto it = list->begin(); it != list->end();) {
        if (it->client != client) {
          ++it;
          continue;
        }
        g_object_unref(it->data);
        it = list->erase(it);
      }
  }

  gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    usbdevfs_urb* u = urb(data);
    const Urb submitted{client, data};
    if (u->buffer_length > 0) {
      g_autoptr(UMockdevIoctlData) buffer =
          umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                      static_cast<gsize>(u->buffer_length), nullptr);
      if (!buffer) {
        g_object_unref(data);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
    }
    auto* bytes = static_cast<uint8_t*>(u->buffer);
    std::unique_lock<std::mutex> lock(mutex);
    if (unplugged) {
      g_object_unref(data);
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    if (u->type == USBDEVFS_URB_TYPE_CONTROL && u->endpoint == 0 && u->buffer_length >= 8) {
      usb_ctrlrequest setup;
      std::memcpy(&setup, bytes, sizeof setup);
      size_t actual = 0;
      const bool ok = control(setup, bytes + 8, &actual);
      finish(submitted, ok ? 0 : -EPIPE, actual);
    } else if (u->type == USBDEVFS_URB_TYPE_BULK && u->endpoint == kUsbOutEndpoint) {
      const size_t length = static_cast<size_t>(u->buffer_length);
      if (haltedOut) {
        finish(submitted, -EPIPE, 0);
      } else if (failOut > 0) {
        --failOut;
        finish(submitted, -EPROTO, 0);
      } else {
        const Bytes out(bytes, bytes + length);
        observed.outTransfers.push_back(length);
        observed.bytesOut += length;
        finish(submitted, 0, length);
        lock.unlock();
        if (bridge) bridge->toModule(out.data(), out.size());
      }
    } else if (u->type == USBDEVFS_URB_TYPE_BULK && u->endpoint == kUsbInEndpoint) {
      pendingIn.push_back(submitted);
      serveIn();
    } else {
      g_object_unref(data);
      umockdev_ioctl_client_complete(client, -1, ENOENT); // no such endpoint
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
};

// ---- the GObject that umockdev calls --------------------------------------------------

G_BEGIN_DECLS
#define SIM_TYPE_USB_HANDLER (sim_usb_handler_get_type())
G_DECLARE_FINAL_TYPE(SimUsbHandler, sim_usb_handler, SIM, USB_HANDLER, UMockdevIoctlBase)
G_END_DECLS

struct _SimUsbHandler {
  UMockdevIoctlBase parent_instance;
  UsbDevice::State* state;
};

G_DEFINE_TYPE(SimUsbHandler, sim_usb_handler, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean sim_usb_handle_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  return SIM_USB_HANDLER(base)->state->ioctl(client);
}

static void sim_usb_client_vanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  SIM_USB_HANDLER(base)->state->vanished(client);
}

static void sim_usb_handler_class_init(SimUsbHandlerClass* klass) {
  UMOCKDEV_IOCTL_BASE_CLASS(klass)->handle_ioctl = sim_usb_handle_ioctl;
  UMOCKDEV_IOCTL_BASE_CLASS(klass)->client_vanished = sim_usb_client_vanished;
}

static void sim_usb_handler_init(SimUsbHandler*) {}

// ---- device -----------------------------------------------------------------------------

UsbDevice::UsbDevice() : state_(new State) {}
UsbDevice::~UsbDevice() = default;

const UsbIdentity& UsbDevice::identity() const {
  return state_->identity;
}

void UsbDevice::halt(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  (endpoint == kUsbInEndpoint ? state_->haltedIn : state_->haltedOut) = true;
  state_->serveIn();
}

void UsbDevice::failTransfers(uint8_t endpoint, int count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  (endpoint == kUsbInEndpoint ? state_->failIn : state_->failOut) = count;
  state_->serveIn();
}

void UsbDevice::unplug() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->unplugged = true;
  state_->claimed = false;
  state_->claimant = nullptr;
  state_->serveIn();
}

UsbObserved UsbDevice::observed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->observed;
}

bool UsbDevice::plugged() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->unplugged;
}

bool UsbDevice::claimed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->claimed;
}

// ---- bus --------------------------------------------------------------------------------

struct UsbBus::Impl {
  // Guards the testbed, the devices and the next address: devices are plugged in and
  // removed from the test's thread and from the follower.
  mutable std::mutex mutex;
  UMockdevTestbed* testbed = nullptr;
  std::vector<std::unique_ptr<UsbDevice>> devices;
  int nextAddress = 2; // the root hub is device 1
  // Root-hub ports: a device plugged in anew takes the next free one; a module's device
  // that comes back after a restart takes the port it left, as on a real bus, where the
  // device keeps its physical port and only its address changes.
  int nextPort = 1;
  struct Node {
    int master = -1;
    int slave = -1;
    std::unique_ptr<Bridge> bridge;
  };
  std::vector<std::unique_ptr<Node>> nodes;

  // The follower: plugs devices in again for modules that restarted. A device whose module
  // dropped its link is queued by its bridge; the follower removes it from the bus and waits
  // for the module to take a connection again.
  struct Gone {
    UsbDevice* device;
    Module* module;
  };
  std::mutex followMutex; // guards gone and stopping
  std::condition_variable followChanged;
  std::deque<Gone> gone;
  bool stopping = false;
  std::thread follower;

  void follow();
  // `port` 0: the next free port.
  UsbDevice* plug(const UsbIdentity& identity, int moduleFd, Module* following, int port = 0,
                  std::function<std::string()> serialNow = nullptr);

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(followMutex);
      stopping = true;
    }
    followChanged.notify_all();
    if (follower.joinable()) follower.join();
    for (auto& node : nodes) {
      node->bridge.reset();
      if (node->master >= 0) close(node->master);
      if (node->slave >= 0) close(node->slave);
    }
    for (auto& device : devices)
      device->state_->bridge.reset();
    if (testbed) g_object_unref(testbed);
    devices.clear();
  }
};

UsbBus::UsbBus() : impl_(new Impl) {}
UsbBus::~UsbBus() = default;

std::unique_ptr<UsbBus> UsbBus::create() {
  std::unique_ptr<UsbBus> bus(new UsbBus);
  bus->impl_->testbed = umockdev_testbed_new();
  if (!bus->impl_->testbed || !umockdev_in_mock_environment()) return nullptr;
  // The root hub: a plain hub without vendor or product id.
  static const char* rootHub =
      "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
      "N: bus/usb/001/001\n"
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: DEVNAME=/dev/bus/usb/001/001\nE: BUSNUM=001\nE: DEVNUM=001\n"
      "A: busnum=1\\n\nA: devnum=1\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
      "A: idVendor=0000\\n\nA: idProduct=0000\\n\n"
      "H: descriptors=1201000209000140000000000606030201010902190001010"
      "0e0000904000001090000"
      "000705810304000c\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(bus->impl_->testbed, rootHub, &error)) {
    std::fprintf(stderr, "simmodule usb: root hub: %s\n", error->message);
    g_clear_error(&error);
    return nullptr;
  }
  return bus;
}

UsbDevice* UsbBus::plug(const UsbIdentity& identity, Module* module) {
  int fd = -1;
  if (module && (fd = connectModule(*module)) < 0) return nullptr;
  return impl_->plug(identity, fd, nullptr);
}

UsbDevice* UsbBus::plugFollowing(const UsbIdentity& identity, Module* module,
                                 std::function<std::string()> serialNow) {
  if (!module) return nullptr;
  const int fd = connectModule(*module);
  if (fd < 0) return nullptr;
  std::unique_lock<std::mutex> lock(impl_->followMutex);
  if (!impl_->follower.joinable()) impl_->follower = std::thread(&Impl::follow, impl_.get());
  lock.unlock();
  return impl_->plug(identity, fd, module, 0, std::move(serialNow));
}

// Takes `moduleFd` (-1: a device without a module). With `following`, the device's bridge
// queues it for the follower when the module drops the link.
UsbDevice* UsbBus::Impl::plug(const UsbIdentity& identity, int moduleFd, Module* following,
                              int port, std::function<std::string()> serialNow) {
  std::unique_ptr<UsbDevice> device(new UsbDevice);
  UsbDevice::State* state = device->state_.get();
  state->identity = identity;
  state->serialNow = std::move(serialNow);
  state->device = deviceDescriptor(identity);
  state->config = configDescriptor(identity);

  if (moduleFd >= 0) {
    std::function<void()> gone;
    if (following) {
      UsbDevice* self = device.get();
      gone = [this, self, following] {
        {
          std::lock_guard<std::mutex> lock(followMutex);
          this->gone.push_back(Gone{self, following});
        }
        followChanged.notify_all();
      };
    }
    state->bridge.reset(new Bridge(
        moduleFd, -1, [state](const uint8_t* b, size_t n) { state->fromModule(b, n); },
        std::move(gone)));
  }

  std::lock_guard<std::mutex> lock(mutex);
  const int address = nextAddress++;
  if (port == 0) port = nextPort++;
  state->port = port;
  char number[8];
  std::snprintf(number, sizeof number, "%03d", address);
  // The kernel names a device by its bus and port path ("1-3": bus 1, root-hub port 3);
  // libusb takes the port numbers from that name, and the address from devnum.
  state->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
  state->devnode = std::string("/dev/bus/usb/001/") + number;

  auto* handler = SIM_USB_HANDLER(g_object_new(SIM_TYPE_USB_HANDLER, nullptr));
  handler->state = state;
  state->handler = G_OBJECT(handler);
  GError* error = nullptr;
  // The handler goes in before the node exists: the add event may already make a client
  // open the device.
  if (!umockdev_testbed_attach_ioctl(testbed, state->devnode.c_str(), UMOCKDEV_IOCTL_BASE(handler),
                                     &error)) {
    std::fprintf(stderr, "simmodule usb: attach: %s\n", error->message);
    g_clear_error(&error);
    return nullptr;
  }
  char product[16];
  std::snprintf(product, sizeof product, "%x/%x/100", identity.vendor, identity.product);
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", identity.vendor,
                identity.product);
  const std::string record = "P: " + state->syspath.substr(4) +
                             "\n"
                             "N: bus/usb/001/" +
                             number +
                             "\n"
                             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                             "E: DEVNAME=" +
                             state->devnode + "\nE: BUSNUM=001\nE: DEVNUM=" + number +
                             "\nE: PRODUCT=" + product +
                             "\nA: busnum=1\\n\nA: devnum=" + std::to_string(address) +
                             "\\n\nA: devpath=" + std::to_string(port) +
                             "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n" + ids +
                             "H: descriptors=" + hex(state->device) + hex(state->config) + "\n";
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
    std::fprintf(stderr, "simmodule usb: add: %s\n", error->message);
    g_clear_error(&error);
    return nullptr;
  }
  devices.push_back(std::move(device));
  return devices.back().get();
}

void UsbBus::Impl::follow() {
  // Modules restart independently of each other, as on a real bus: a device leaves the bus
  // as soon as its module drops the link, whatever other modules are still restarting, and
  // each comes back once its own module takes a connection again.
  std::vector<Gone> restarting;
  std::unique_lock<std::mutex> lock(followMutex);
  for (;;) {
    if (restarting.empty())
      followChanged.wait(lock, [&] { return stopping || !gone.empty(); });
    else
      // The first look after a drop waits a little, so that a module closing its listener
      // right after the link is not caught in between.
      followChanged.wait_for(lock, std::chrono::milliseconds(50));
    if (stopping) return;
    std::deque<Gone> away;
    away.swap(gone);
    lock.unlock();
    for (const Gone& device : away) {
      {
        std::lock_guard<std::mutex> busLock(mutex);
        device.device->unplug();
        umockdev_testbed_uevent(testbed, device.device->state_->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, device.device->state_->syspath.c_str());
      }
      restarting.push_back(device);
    }
    if (away.empty()) {
      // The modules restart: each takes connections again once its down time is over.
      for (auto it = restarting.begin(); it != restarting.end();) {
        const int fd = connectModule(*it->module);
        if (fd < 0) {
          ++it;
          continue;
        }
        // A restarted module may show another serial string (a loader that does not know
        // its own shows the unset one).
        UsbIdentity next = it->device->identity();
        const std::function<std::string()>& serialNow = it->device->state_->serialNow;
        if (serialNow) next.serial = serialNow();
        if (!plug(next, fd, it->module, it->device->state_->port, serialNow))
          std::fprintf(stderr, "simmodule usb: %s could not be plugged in again\n",
                       it->device->identity().serial.c_str());
        it = restarting.erase(it);
      }
    }
    lock.lock();
  }
}

void UsbBus::remove(UsbDevice* device) {
  if (!device) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  device->unplug();
  umockdev_testbed_uevent(impl_->testbed, device->state_->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, device->state_->syspath.c_str());
}

std::vector<UsbDevice*> UsbBus::devices() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<UsbDevice*> out;
  for (const auto& device : impl_->devices)
    out.push_back(device.get());
  return out;
}

std::vector<UsbDevice*> UsbBus::devices(const std::string& serial) const {
  std::vector<UsbDevice*> out;
  for (UsbDevice* device : devices())
    if (device->identity().serial == serial) out.push_back(device);
  return out;
}

UMockdevTestbed* UsbBus::testbed() const {
  return impl_->testbed;
}

bool UsbBus::addCharacterNode(const std::string& name, Module* module) {
  const char* dir = std::getenv("UMOCKDEV_DIR");
  if (!dir || !module) return false;
  std::unique_ptr<Impl::Node> node(new Impl::Node);
  node->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128];
  if (node->master < 0 || grantpt(node->master) != 0 || unlockpt(node->master) != 0 ||
      ptsname_r(node->master, slave, sizeof slave) != 0)
    return false;
  // Held open so that the master never sees a hang-up between the host's opens, and used
  // to put the terminal into raw mode: the node carries bytes, not text.
  node->slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (node->slave < 0 || tcgetattr(node->slave, &settings) != 0) return false;
  cfmakeraw(&settings);
  if (tcsetattr(node->slave, TCSANOW, &settings) != 0) return false;
  const std::string devDir = std::string(dir) + "/dev";
  mkdir(devDir.c_str(), 0755);
  const std::string path = devDir + "/" + name;
  unlink(path.c_str());
  if (symlink(slave, path.c_str()) != 0) return false;
  const int fd = connectModule(*module);
  if (fd < 0) return false;
  node->bridge.reset(new Bridge(fd, node->master, nullptr));
  impl_->nodes.push_back(std::move(node));
  return true;
}

} // namespace simmodule
