/*
 * Simulates a module's end of a link, either a TCP listener or a pseudo-terminal, served by one
 * I/O thread running run(). That thread polls a wake eventfd, the listener and the connection. It
 * feeds incoming bytes to a stream or frame assembler and hands each packet to the registered
 * handlers before its own defaults: address query, force route, heartbeat answers, echo, or
 * keeping it as received. Outgoing packets go through emit, which applies the drop, duplicate and
 * delay faults. Heartbeats, delayed sends and restarts are timed through the poll timeout. Other
 * threads change state under stateMutex_, wake the loop and wait on changed_ for it to act, while
 * connMutex_ guards the connection descriptor for writers.
 */
#include "peers/simmodule/SimModule.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace simmodule {

namespace {

// A write that has not finished this many milliseconds after it began fails.
constexpr int kWriteTimeoutMs = 1000;

// SIMMODULE_TRACE=1 in the environment prints the module's connection events and traffic
// on standard error, for debugging a test.
bool tracing() {
  // Read once. Only presence is checked, so even SIMMODULE_TRACE=0 turns tracing on.
  static const bool on = std::getenv("SIMMODULE_TRACE") != nullptr;
  return on;
}

void trace(const char* what, int fd, const uint8_t* bytes = nullptr, size_t length = 0) {
  if (!tracing()) return;
  std::fprintf(stderr, "simmodule: %s fd %d", what, fd);
  for (size_t i = 0; i < length; ++i)
    std::fprintf(stderr, " %02X", bytes[i]);
  std::fprintf(stderr, "\n");
}
// Only this many of the latest heartbeats can still be matched by an answer.
constexpr size_t kHeartbeatsRemembered = 16;

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

Module::Module(const Options& options) : options_(options) {
  // The first heartbeat is due one period after construction.
  heartbeatPeriodMs_ = options.heartbeatPeriodMs;
  nextHeartbeatAt_ = Clock::now() + std::chrono::milliseconds(heartbeatPeriodMs_);
}

std::unique_ptr<Module> Module::startTcp(const Options& options) {
  std::unique_ptr<Module> module(new Module(options));
  // The listener is opened before the thread starts, so port_ is set by the time startTcp returns.
  // Any failure gives nullptr.
  module->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (module->wakeFd_ < 0 || !module->openListener(0)) return nullptr;
  module->thread_ = std::thread(&Module::run, module.get());
  return module;
}

std::unique_ptr<Module> Module::startPty(const Options& options) {
  std::unique_ptr<Module> module(new Module(options));
  module->pty_ = true;
  module->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The master end is the module's connection; ptyPath_ names the end the peer under test opens.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (module->wakeFd_ < 0 || master < 0) return nullptr;
  module->connFd_ = master;
  char name[256];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
    return nullptr;
  module->ptyPath_ = name;
  // The slave end is opened here to set raw mode, so bytes pass without line editing or echo.
  module->ptySlaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (module->ptySlaveFd_ < 0) return nullptr;
  termios settings{};
  if (tcgetattr(module->ptySlaveFd_, &settings) != 0) return nullptr;
  cfmakeraw(&settings);
  if (tcsetattr(module->ptySlaveFd_, TCSANOW, &settings) != 0) return nullptr;
  setNonBlocking(master);
  // A pseudo-terminal counts as one connection from the start, since there is no accept.
  module->observed_.connections = 1;
  module->thread_ = std::thread(&Module::run, module.get());
  return module;
}

Module::~Module() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // stopping_ is set before the wake, so run returns at its next check, before the descriptors
    // are closed below.
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Closing at destruction is not counted as a disconnect.
  closeConnection(false);
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Module::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // Adds 1 to the eventfd counter. A failed write can be ignored because a nonzero counter already
  // makes poll return.
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void Module::addHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  handlers_.push_back(std::move(handler));
}

Bytes Module::encode(const Packet& packet) const {
  return pty_ ? frameOf(packet) : wireForm(packet);
}

bool Module::writeBytes(const Bytes& bytes) {
  // connMutex_ is held for the whole write, so packets from the stream thread and the I/O thread
  // never interleave their bytes.
  std::lock_guard<std::mutex> lock(connMutex_);
  trace("out", connFd_, bytes.data(), bytes.size());
  if (connFd_ < 0) return false;
  size_t done = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  while (done < bytes.size()) {
    const ssize_t n = pty_
                          ? write(connFd_, bytes.data() + done, bytes.size() - done)
                          : ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN waits for POLLOUT until the deadline; any other error fails at once.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{connFd_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

bool Module::emit(const Packet& packet) {
  int copies = 1;
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A dropped packet is counted as droppedOut and still reported as sent.
    if (dropCount_ > 0) {
      --dropCount_;
      ++observed_.droppedOut;
      changed_.notify_all();
      return true;
    }
    if (duplicateCount_ > 0) {
      --duplicateCount_;
      copies = 2;
    }
    delay = delayMs_;
    // Both copies of a duplicated packet are queued with the same due time; the I/O thread sends
    // them from sendDueDelayed.
    if (delay > 0) {
      const auto due = Clock::now() + std::chrono::milliseconds(delay);
      for (int i = 0; i < copies; ++i)
        delayed_.push_back(Delayed{due, encode(packet)});
    }
  }
  if (delay > 0) {
    // The wake makes the loop recompute its poll timeout for the new due time.
    wake();
    return true;
  }
  bool ok = true;
  const Bytes bytes = encode(packet);
  for (int i = 0; i < copies; ++i) {
    const bool written = writeBytes(bytes);
    ok = ok && written;
    // Each copy is counted on its own, as sent or as dropped.
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++(written ? observed_.packetsOut : observed_.droppedOut);
    changed_.notify_all();
  }
  return ok;
}

bool Module::send(const Packet& packet) {
  return emit(packet);
}

bool Module::sendRaw(const Bytes& bytes) {
  return writeBytes(bytes);
}

bool Module::sendFrame(const Bytes& bytes) {
  // On a pseudo-terminal raw bytes are wrapped in a frame; over TCP they go out unchanged.
  return writeBytes(pty_ ? frameOfBytes(bytes) : bytes);
}

bool Module::sendCorrupt() {
  if (!pty_) return writeBytes(Bytes{0x00});
  Bytes frame = frameOf(Packet{options_.address, {1, 2, 3}});
  // Change the last encoded byte (the CRC, or the code byte before it): the frame still
  // ends where it should but no longer checks out. A zero would end the frame early.
  frame[frame.size() - 2] ^= 0x5A;
  if (frame[frame.size() - 2] == 0) frame[frame.size() - 2] = 0x01;
  return writeBytes(frame);
}

void Module::dropNext(int count) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The count replaces any earlier one rather than adding to it.
  dropCount_ = count;
}

void Module::duplicateNext(int count) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  duplicateCount_ = count;
}

void Module::delayAll(int ms) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Negative values count as 0. Only packets emitted afterwards are delayed; ones already queued
    // keep their due time.
    delayMs_ = std::max(0, ms);
  }
  wake();
}

void Module::stallReader(bool stalled) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  stalled_ = stalled;
  // On the I/O thread the next loop turn is this thread's own, so the stall counts as applied at
  // once. Other threads wake the loop and wait up to five seconds for run to apply it. While
  // stalled, the connection is not polled and incoming bytes stay unread.
  if (std::this_thread::get_id() == thread_.get_id()) {
    stallApplied_ = stalled;
    return;
  }
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return stallApplied_ == stalled_; });
}

void Module::setHeartbeatPeriod(int ms) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    heartbeatPeriodMs_ = std::max(0, ms);
    // The countdown restarts from now, and a period of 0 stops heartbeats.
    nextHeartbeatAt_ = Clock::now() + std::chrono::milliseconds(heartbeatPeriodMs_);
  }
  wake();
}

void Module::disconnect() {
  // The I/O thread closes at once. Other threads leave the close to the loop and wait up to five
  // seconds for it to clear the request.
  if (std::this_thread::get_id() == thread_.get_id()) {
    closeConnection(true);
    return;
  }
  std::unique_lock<std::mutex> lock(stateMutex_);
  disconnectRequested_ = true;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !disconnectRequested_; });
}

void Module::disconnectMidPacket(const Packet& packet, size_t keep) {
  Bytes bytes = encode(packet);
  // A `keep` past the encoded length sends the whole packet before disconnecting.
  bytes.resize(std::min(keep, bytes.size()));
  writeBytes(bytes);
  disconnect();
}

Observed Module::observed() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return observed_;
}

std::vector<Packet> Module::takeReceived() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<Packet> out(observed_.received.begin(), observed_.received.end());
  // Taking the packets empties the list, so each one is returned only once.
  observed_.received.clear();
  return out;
}

bool Module::waitUntil(const std::function<bool(const Observed&)>& predicate, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateMutex_);
  // The predicate runs under stateMutex_ at each notification of changed_; the result is false if
  // it is still unmet at the timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return predicate(observed_); });
}

void Module::closeConnection(bool countIt) {
  {
    std::lock_guard<std::mutex> lock(connMutex_);
    if (connFd_ < 0) return;
    if (!pty_) {
      // Reset rather than close gracefully, like a module that loses power.
      const linger reset{1, 0};
      setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    trace("close", connFd_);
    close(connFd_);
    connFd_ = -1;
    // A pseudo-terminal has no listener, so after this it stays disconnected.
    if (ptySlaveFd_ >= 0) {
      close(ptySlaveFd_);
      ptySlaveFd_ = -1;
    }
  }
  // The assemblers are reset so a partial packet from the old connection cannot join bytes from
  // the next one.
  streamAssembler_.reset();
  frameAssembler_.reset();
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (countIt) ++observed_.disconnects;
  changed_.notify_all();
}

void Module::sendHeartbeat() {
  uint8_t value;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    value = nextHeartbeat_;
    // Heartbeat values alternate 0, 1, 0, and the answer expected is the value plus 2 (see
    // onPacket).
    nextHeartbeat_ ^= 1;
    heartbeatPending_.push_back(value);
    if (heartbeatPending_.size() > kHeartbeatsRemembered) heartbeatPending_.pop_front();
    ++observed_.heartbeatsSent;
  }
  // Sent through emit, so heartbeats also meet the drop, duplicate and delay faults.
  emit(Packet{options_.address, {kCmdHeartbeat, value}});
}

void Module::onBytes(const uint8_t* bytes, size_t length) {
  std::vector<Packet> packets;
  size_t rejected;
  if (pty_) {
    const size_t before = frameAssembler_.rejected();
    frameAssembler_.feed(bytes, length, packets);
    // The assembler keeps a running total of rejections, so the difference is this call's count.
    rejected = frameAssembler_.rejected() - before;
  } else {
    const size_t before = streamAssembler_.rejected();
    streamAssembler_.feed(bytes, length, packets);
    rejected = streamAssembler_.rejected() - before;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    observed_.bytesIn += length;
    observed_.rejectedIn += rejected;
    changed_.notify_all();
  }
  for (const Packet& packet : packets)
    onPacket(packet);
}

void Module::onPacket(const Packet& packet) {
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++observed_.packetsIn;
    changed_.notify_all();
    // Handlers run on a copy, outside the lock, because a reply reaches emit, which locks
    // stateMutex_ again.
    handlers = handlers_;
  }
  for (const Handler& handler : handlers)
    if (handler(*this, packet)) return;

  // The defaults below apply only to packets that no handler claimed.
  if (packet.address == kAddressQuery && packet.data.empty()) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      ++observed_.addressQueries;
      changed_.notify_all();
    }
    emit(Packet{options_.address, {}});
    return;
  }
  if (packet.address == kForceRoute && packet.data.size() == 1) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    observed_.forceRoutes.push_back(packet.data[0]);
    changed_.notify_all();
    return;
  }
  if (packet.data.size() == 2 && packet.data[0] == kCmdHeartbeat) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // An answer carries the sent value plus 2, so answer 3 matches a sent 1. A match removes that
    // entry and all older ones: pending [0,1,0] and answer 3 leave [0]. An answer from another
    // address, one below 2, or one with no match counts as wrong.
    const int sent = packet.data[1] - 2;
    auto it = std::find(heartbeatPending_.begin(), heartbeatPending_.end(), sent);
    if (packet.address == options_.address && packet.data[1] >= 2 &&
        it != heartbeatPending_.end()) {
      heartbeatPending_.erase(heartbeatPending_.begin(), it + 1);
      ++observed_.heartbeatAnswers;
    } else {
      ++observed_.heartbeatWrong;
    }
    changed_.notify_all();
    return;
  }
  // echoAll echoes every packet that reaches this point, not only echo commands.
  if (options_.echoAll || (!packet.data.empty() && packet.data[0] == kCmdEcho)) {
    emit(Packet{options_.address, packet.data});
    return;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  ++observed_.ordinaryIn;
  observed_.received.push_back(packet);
  // Only the newest keepReceived packets are kept.
  while (observed_.received.size() > options_.keepReceived)
    observed_.received.pop_front();
  changed_.notify_all();
}

int Module::pollTimeoutMs() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // poll waits a second at most, less when a heartbeat, the first delayed packet or the end of a
  // restart comes sooner. The +1 makes it wake just after the due time rather than just before it:
  // 2.4 ms truncates to 2, plus 1 is 3.
  auto next = Clock::now() + std::chrono::seconds(1);
  if (heartbeatPeriodMs_ > 0) next = std::min(next, nextHeartbeatAt_);
  if (!delayed_.empty()) next = std::min(next, delayed_.front().due);
  if (restartDown_) next = std::min(next, restartAt_);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
  return static_cast<int>(std::max<long long>(0, ms));
}

void Module::sendDueDelayed() {
  for (;;) {
    Bytes bytes;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Due packets go out in queue order, stopping at the first one not yet due.
      if (delayed_.empty() || delayed_.front().due > Clock::now()) return;
      // The packet is taken under the lock and written without it, so a slow write does not hold
      // up emit on other threads.
      bytes = std::move(delayed_.front().bytes);
      delayed_.pop_front();
    }
    const bool written = writeBytes(bytes);
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++(written ? observed_.packetsOut : observed_.droppedOut);
    changed_.notify_all();
  }
}

void Module::run() {
  uint8_t buffer[4096];
  for (;;) {
    bool stalled;
    bool disconnectNow;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (stopping_) return;
      stalled = stalled_;
      // Reporting the applied stall is what a waiting stallReader is woken for.
      if (stallApplied_ != stalled) {
        stallApplied_ = stalled;
        changed_.notify_all();
      }
      disconnectNow = disconnectRequested_;
    }
    if (disconnectNow) {
      closeConnection(true);
      std::lock_guard<std::mutex> lock(stateMutex_);
      disconnectRequested_ = false;
      changed_.notify_all();
    }
    // Restart steps run before the poll set is built, so a closed or reopened listener is
    // reflected in it.
    beginRestartIfRequested();
    finishRestartIfDue();

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    const int listenAt = listenFd_ >= 0 ? static_cast<int>(count) : -1;
    if (listenFd_ >= 0) fds[count++] = pollfd{listenFd_, POLLIN, 0};
    const int connAt = (connFd_ >= 0 && !stalled) ? static_cast<int>(count) : -1;
    if (connAt >= 0) fds[count++] = pollfd{connFd_, POLLIN, 0};

    const int ready = poll(fds, count, pollTimeoutMs());
    // A poll error other than EINTR ends the I/O thread.
    if (ready < 0 && errno != EINTR) return;

    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      // Reading the eventfd resets its counter, so the next poll can block again.
      ssize_t ignored = read(wakeFd_, &drained, sizeof drained);
      (void)ignored;
    }
    if (ready > 0 && listenAt >= 0 && (fds[listenAt].revents & POLLIN)) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        trace("accept", fd);
        // An existing connection is reset and counted as a disconnect before the new one takes its
        // place.
        closeConnection(true); // a new connection replaces the old one
        {
          std::lock_guard<std::mutex> lock(connMutex_);
          connFd_ = fd;
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++observed_.connections;
        changed_.notify_all();
      }
    }
    if (ready > 0 && connAt >= 0 && fds[connAt].revents) {
      const ssize_t n = read(connFd_, buffer, sizeof buffer);
      if (n > 0) {
        trace("in", connFd_, buffer, static_cast<size_t>(n));
        onBytes(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConnection(true);
      }
    }

    bool heartbeatDue = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (heartbeatPeriodMs_ > 0 && Clock::now() >= nextHeartbeatAt_) {
        heartbeatDue = true;
        // The next beat is scheduled from now, so missed beats are not caught up.
        nextHeartbeatAt_ = Clock::now() + std::chrono::milliseconds(heartbeatPeriodMs_);
      }
    }
    // Without a connection no heartbeat is sent, but the schedule still moves on.
    if (heartbeatDue && connFd_ >= 0) sendHeartbeat();
    sendDueDelayed();
  }
}

} // namespace simmodule

// ---- restart: a module that reboots and listens again on the same port -----------------

namespace simmodule {

// Listens on 127.0.0.1 at `port` (0: one the system picks) and records the port.
bool Module::openListener(uint16_t port) {
  // The listener is non-blocking, so accept4 in the loop never blocks.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  // SO_REUSEADDR lets a restart bind the same port again while old connections linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // listenAddress must be a dotted IPv4 address.
  if (inet_pton(AF_INET, options_.listenAddress.c_str(), &address.sin_addr) != 1) {
    close(fd);
    return false;
  }
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // getsockname reads back the port the system picked when `port` is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return false;
  }
  listenFd_ = fd;
  if (port == 0) port_ = ntohs(address.sin_port); // (a restart keeps the port it had)
  return true;
}

void Module::restart(int downMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  // A pseudo-terminal cannot restart; the request is ignored.
  if (pty_) return;
  // A value of 0 or more marks a pending request, -1 none. Callers on other threads wait up to
  // five seconds only for the loop to take the request, not for it to listen again.
  restartRequestedMs_ = std::max(0, downMs);
  // Asked from a handler, on the I/O thread itself: it restarts once the handler returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return restartRequestedMs_ < 0; });
}

void Module::beginRestartIfRequested() {
  int downMs;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    downMs = restartRequestedMs_;
  }
  if (downMs < 0) return;
  trace("restart", listenFd_);
  // The connection is reset and the listener closed, so connection attempts are refused while the
  // module is down.
  closeConnection(true);
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  std::lock_guard<std::mutex> lock(stateMutex_);
  restartRequestedMs_ = -1;
  restartDown_ = true;
  restartAt_ = Clock::now() + std::chrono::milliseconds(downMs);
  // Heartbeats sent before the restart can no longer be matched by an answer.
  heartbeatPending_.clear(); // a rebooted module forgets what it had sent
  changed_.notify_all();
}

void Module::finishRestartIfDue() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!restartDown_ || Clock::now() < restartAt_) return;
  }
  // The port may be taken for a moment (a client's own end of a connection attempt); try
  // again on the next turn of the loop.
  if (!openListener(port_)) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The next attempt is 10 ms later; pollTimeoutMs wakes the loop for restartAt_.
    restartAt_ = Clock::now() + std::chrono::milliseconds(10);
    return;
  }
  trace("listening again", listenFd_);
  std::lock_guard<std::mutex> lock(stateMutex_);
  restartDown_ = false;
  // restarts counts only completed restarts, once the listener is open again.
  ++observed_.restarts;
  changed_.notify_all();
}

} // namespace simmodule
