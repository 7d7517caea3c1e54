/*
 * Carries Serial Download Protocol bytes to an i.MX boot ROM over a Unix serial terminal. `init`
 * opens the path given to the constructor in raw, non-blocking 8-bit mode at the constructor's
 * rate; until it succeeds, writes fail and reads return nothing. `writeData` drops the leading
 * report number and returns only once the bytes have crossed the line. `readData` sleeps through
 * its time-out once, then takes whatever is buffered. The buffer readers take little-endian words:
 * the security mode from bytes 0 to 3 and the data word after it.
 */
#include "bootrom/Serial_SDPLoader_unix.h"

#include "app/Log.h"
#include "link/unix_time.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// `path` holds the caller's pointer as given, so that string must outlive `init`.
struct Serial_SDPLoader::impl {
  int fd = -1;
  const char* path = nullptr;
  unsigned baud = 115200;
  struct termios settings {};
};

namespace {

// The termios speed of a line rate; B0 for a rate a terminal does not know.
speed_t sSpeed(unsigned baud) {
  switch (baud) {
  case 2400:
    return B2400;
  case 4800:
    return B4800;
  case 9600:
    return B9600;
  case 19200:
    return B19200;
  case 38400:
    return B38400;
  case 57600:
    return B57600;
  case 115200:
    return B115200;
  case 230400:
    return B230400;
  case 460800:
    return B460800;
  case 921600:
    return B921600;
  default:
    return B0;
  }
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, unsigned baud) : p(new impl) {
  p->path = path;
  p->baud = baud;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (p->fd >= 0) {
    tcflush(p->fd, TCIOFLUSH);
    close(p->fd);
  }
}

bool Serial_SDPLoader::init() {
  if (p->path == nullptr) return false;
  const speed_t speed = sSpeed(p->baud);
  if (speed == B0) {
    Log::log(DEBUG_iMXSerial, "%u bit/s is not a line rate of %s\n", p->baud, p->path);
    return false;
  }
  const int fd = open(p->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Taken from errno straight after `open`, before the logging below can change it.
  denied = fd < 0 && (errno == EACCES || errno == EPERM);
  if (fd < 0) {
    Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", p->path, std::strerror(errno));
    return false;
  }
  if (!isatty(fd)) {
    Log::log(DEBUG_iMXSerial, "%s is not a terminal\n", p->path);
    close(fd);
    return false;
  }
  struct termios t {};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  // Raw mode: no input or output translation, echo or signals, eight data bits, and CLOCAL so
  // modem lines are ignored; VMIN and VTIME at 0 make `read` return at once with what is there.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
      tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    Log::log(DEBUG_iMXSerial, "Cannot set up %s: %s\n", p->path, std::strerror(errno));
    close(fd);
    return false;
  }
  p->fd = fd;
  p->settings = t;
  aTime_MSSleep(1000); // the line settles
  // Drops whatever the line produced while settling, so it is not read as a reply.
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& report) {
  if (p->fd < 0 || report.empty()) return -1;
  // An empty report fails above; a one-byte report writes nothing and returns 0.
  const unsigned char* data = report.data() + 1;
  const size_t length = report.size() - 1;
  size_t done = 0;
  uint64_t progress = aTime_GetMSTicks();
  while (done < length) {
    const ssize_t n = write(p->fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      progress = aTime_GetMSTicks();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "Write to %s failed: %s\n", p->path, std::strerror(errno));
      return -1;
    }
    // The stall is timed from the last byte taken, not from the start, so a long image may take as
    // long as the line needs while each pause stays bounded.
    if (aTime_GetMSTicks() - progress >= WRITE_STALL_MS) {
      Log::log(DEBUG_iMXSerial, "Write to %s gave up: %zu of %zu bytes not taken in %u ms\n",
               p->path, length - done, length, WRITE_STALL_MS);
      return -1;
    }
    aTime_MSSleep(1);
  }
  // The kernel has the bytes, the line does not yet: the boot ROM's answer can come only
  // after they have crossed it.
  if (tcdrain(p->fd) != 0 && errno != EINTR) {
    Log::log(DEBUG_iMXSerial, "Draining %s failed: %s\n", p->path, std::strerror(errno));
    return -1;
  }
  return static_cast<long>(done);
}

unsigned Serial_SDPLoader::wireTimeMs(size_t bytes) const {
  const uint64_t bits = static_cast<uint64_t>(bytes) * 10;
  // Ten bits a byte (start, eight data, stop), rounded up: 17 bytes at 115200 are 170 bits, 1.48
  // ms, so 2.
  return static_cast<unsigned>((bits * 1000 + p->baud - 1) / p->baud);
}

long Serial_SDPLoader::readData(std::vector<unsigned char>& out, unsigned timeout_ms) {
  if (p->fd < 0) return 0;
  if (timeout_ms > 0) aTime_MSSleep(timeout_ms);
  long total = 0;
  // Bounded: a line that never falls silent cannot hold the caller.
  while (total < 65536) {
    unsigned char buffer[256];
    const ssize_t n = read(p->fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
    total += n;
  }
  return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned offset,
                                         unsigned& value) {
  if (offset > 15 || reply.size() < (offset + 2) * 4u) return false;
  const size_t at = offset + 4;
  // ORs into `value`, so callers zero it first; at offset 0 this is bytes 4 to 7.
  value |= static_cast<unsigned>(reply[at]) | static_cast<unsigned>(reply[at + 1]) << 8 |
           static_cast<unsigned>(reply[at + 2]) << 16 | static_cast<unsigned>(reply[at + 3]) << 24;
  return true;
}

bool Serial_SDPLoader::getSecurityFromBuffer(const std::vector<unsigned char>& reply,
                                             unsigned& mode) {
  if (reply.size() < 4) return false;
  mode = static_cast<unsigned>(reply[0]) | static_cast<unsigned>(reply[1]) << 8 |
         static_cast<unsigned>(reply[2]) << 16 | static_cast<unsigned>(reply[3]) << 24;
  return true;
}
