// The TCP stream against a loopback peer that sends, closes, resets and stalls.
#include "link/aStreamsocket.h"

#include <gtest/gtest.h>

#include <memory>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The peer: a listening socket on 127.0.0.1 and the connections it accepts, driven from the
// test thread with bounded waits.
class Peer {
public:
  // Listens on `port`, or on one the system picks.
  explicit Peer(uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
  }
  // Closes the listening socket: connecting again is refused.
  void stopListening() {
    close(listener_);
    listener_ = -1;
  }
  uint16_t port() const { return port_; }

  // Waits up to 5 s for the next connection.
  bool accept() {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    if (conn_ >= 0) close(conn_);
    conn_ = ::accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void send(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits up to 5 s until everything sent has reached the other side's receive queue.
  bool delivered() {
    for (int i = 0; i < 5000; ++i) {
      int unsent = -1;
      if (ioctl(conn_, SIOCOUTQ, &unsent) != 0) return false;
      if (unsent == 0) return true;
      poll(nullptr, 0, 1);
    }
    return false;
  }
  // Reads what arrives within `ms` milliseconds, up to `want` bytes.
  std::string receive(size_t want, int ms = 5000) {
    std::string got;
    while (got.size() < want) {
      pollfd p = {conn_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      char buffer[4096];
      ssize_t n = recv(conn_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    return got;
  }
  void closeGracefully() {
    close(conn_);
    conn_ = -1;
  }
  void reset() {
    linger l = {1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeGracefully();
  }
  void shrinkReceiveBuffer() {
    int size = 4096;
    setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

uint32_t loopback() {
  return htonl(INADDR_LOOPBACK);
}

// Reads one byte, retrying "nothing there" for up to about 5 s.
aErr readByte(aStreamRef s, char* byte) {
  aErr err = aErrNotReady;
  for (int i = 0; i < 1000 && err == aErrNotReady; ++i)
    err = aStream_Read(s, byte, 1);
  return err;
}

TEST(SocketStream, ExchangesBytes) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  char byte;
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady);
  peer.send(std::string("\x04\x01\x00", 3));
  std::string got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(readByte(s, &byte), aErrNone);
    got.push_back(byte);
  }
  EXPECT_EQ(got, std::string("\x04\x01\x00", 3));
  ASSERT_EQ(aStream_Write(s, "\x06\x00", 2), aErrNone);
  ASSERT_EQ(aStream_Write(s, "!", 1), aErrNone);
  EXPECT_EQ(peer.receive(3), std::string("\x06\x00!", 3));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SocketStream, RefusedConnection) {
  uint16_t port;
  {
    Peer gone;
    port = gone.port();
  }
  aStreamRef s = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateSocket(loopback(), port, &s), aErrResource);
  EXPECT_EQ(s, nullptr);
}

// A peer that closes is a lost connection, never "nothing to read"; its last bytes still
// arrive first. With nobody listening any more, reads and writes keep failing.
TEST(SocketStream, PeerCloseIsAConnectionError) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.stopListening();
  peer.send("ok");
  peer.closeGracefully();
  char byte;
  ASSERT_EQ(readByte(s, &byte), aErrNone);
  ASSERT_EQ(readByte(s, &byte), aErrNone);
  EXPECT_EQ(byte, 'k');
  EXPECT_EQ(readByte(s, &byte), aErrConnection);
  EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
  EXPECT_EQ(aStream_Write(s, "ab", 2), aErrConnection);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// Bursts longer than one receive call takes, and bursts that end exactly at its edges, come
// out whole and in order; the peer's close is reported only after the last of them.
TEST(SocketStream, BurstsThenCloseArriveWhole) {
  for (size_t size : {1u, 511u, 512u, 513u, 1024u, 5000u}) {
    SCOPED_TRACE(size);
    Peer peer;
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
    ASSERT_TRUE(peer.accept());
    std::string sent;
    for (size_t i = 0; i < size; ++i)
      sent.push_back(static_cast<char>(i * 7 + i / 251));
    peer.send(sent);
    peer.closeGracefully();
    std::string got;
    char byte;
    aErr err = aErrNone;
    while (got.size() <= size && (err = readByte(s, &byte)) == aErrNone)
      got.push_back(byte);
    EXPECT_EQ(err, aErrConnection);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  }
}

// A read of several bytes that finds only some pushes them back, in front of what comes next.
TEST(SocketStream, PartialReadIsPushedBack) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.send("ab");
  // Both bytes are there to be read: the read takes them, finds no more, and puts them back.
  ASSERT_TRUE(peer.delivered());
  char four[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(aStream_Read(s, four, 4), aErrNotReady);
  EXPECT_EQ(std::string(four, 4), "----");
  peer.send("cd");
  aErr err = aErrNotReady;
  for (int i = 0; i < 1000 && err == aErrNotReady; ++i)
    err = aStream_Read(s, four, 4);
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(std::string(four, 4), "abcd");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// Bytes the stream had already taken from a connection that was then replaced are dropped:
// after a reconnection the reader sees only what the new connection brings.
TEST(SocketStream, ReconnectionDropsBytesOfTheOldConnection) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.send(std::string(100, 'o'));
  char byte;
  ASSERT_EQ(readByte(s, &byte), aErrNone);
  EXPECT_EQ(byte, 'o');
  // The writer meets the reset and reconnects in place.
  peer.reset();
  EXPECT_EQ(aStream_Write(s, "w", 1), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.send("new");
  // The reader is told once that its byte stream was cut, then reads the new connection.
  EXPECT_EQ(readByte(s, &byte), aErrConnection);
  std::string got;
  while (got.size() < 3 && readByte(s, &byte) == aErrNone)
    got.push_back(byte);
  EXPECT_EQ(got, "new");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A reset is reported, and the stream reconnects in place to the same address.
TEST(SocketStream, PeerResetReconnects) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.reset();
  char byte;
  EXPECT_EQ(readByte(s, &byte), aErrConnection);
  ASSERT_TRUE(peer.accept());
  peer.send("x");
  ASSERT_EQ(readByte(s, &byte), aErrNone);
  EXPECT_EQ(byte, 'x');
  ASSERT_EQ(aStream_Write(s, "yz", 2), aErrNone);
  EXPECT_EQ(peer.receive(2), "yz");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A peer that closes its connection and its listener, then listens again on the same port
// (a module restarting): the stream connects again by itself, the reader learns once that
// the byte stream was cut, and bytes flow both ways on the new connection.
TEST(SocketStream, PeerThatListensAgainIsReconnected) {
  auto peer = std::make_unique<Peer>();
  const uint16_t port = peer->port();
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), port, &s), aErrNone);
  ASSERT_TRUE(peer->accept());
  peer->send("o");
  char byte;
  ASSERT_EQ(readByte(s, &byte), aErrNone);
  peer.reset(); // connection and listener gone
  EXPECT_EQ(readByte(s, &byte), aErrConnection);
  for (int i = 0; i < 20; ++i) // nobody there: refused, paced, never a byte
    EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
  EXPECT_EQ(aStream_Write(s, "lost", 4), aErrConnection);

  peer = std::make_unique<Peer>(port);
  ASSERT_EQ(peer->port(), port);
  // Reads go on failing until the paced attempt connects (well within a few seconds).
  aErr err = aErrConnection;
  for (int i = 0; i < 1000 && err == aErrConnection; ++i) {
    err = aStream_Read(s, &byte, 1);
    if (err == aErrConnection) usleep(5000);
  }
  EXPECT_EQ(err, aErrNotReady);
  ASSERT_TRUE(peer->accept());
  peer->send("again");
  std::string got;
  while (got.size() < 5 && readByte(s, &byte) == aErrNone)
    got.push_back(byte);
  EXPECT_EQ(got, "again");
  ASSERT_EQ(aStream_Write(s, "yz", 2), aErrNone);
  EXPECT_EQ(peer->receive(2), "yz");
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A peer that stops reading: the write gives up after its retries instead of hanging.
TEST(SocketStream, StalledPeerEndsTheWrite) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
  ASSERT_TRUE(peer.accept());
  peer.shrinkReceiveBuffer();
  std::string block(64 * 1024 * 1024, 'q');
  aErr err = aStream_Write(s, block.data(), block.size());
  EXPECT_NE(err, aErrNone);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// Opens pipes on its own thread and keeps them all open, checking each again and again: a
// number someone else gives up is taken by the next pipe (the lowest free number is handed out
// first), so a second close of that number breaks a pipe here.
class DescriptorWatch {
public:
  DescriptorWatch() : thread_([this] { run(); }) {}
  ~DescriptorWatch() { stop(); }
  // Waits (bounded) until `more` further pipes are open.
  void waitForMore(int more) {
    const int target = opened_.load() + more;
    for (int i = 0; i < 1000000 && opened_.load() < target && !full_; ++i)
      std::this_thread::yield();
  }
  // Stops, checks every pipe a last time and closes them. Pipes found broken.
  int stop() {
    if (thread_.joinable()) {
      running_ = false;
      thread_.join();
    }
    return broken_;
  }
  int opened() const { return opened_.load(); }

private:
  static constexpr int kMaxPipes = 100;
  struct Pipe {
    int read, write;
  };
  static bool intact(const Pipe& p, char c) {
    struct stat info;
    char back = 0;
    return fstat(p.read, &info) == 0 && S_ISFIFO(info.st_mode) && fstat(p.write, &info) == 0 &&
           S_ISFIFO(info.st_mode) && write(p.write, &c, 1) == 1 && read(p.read, &back, 1) == 1 &&
           back == c;
  }
  void checkAll(char c) {
    for (const Pipe& p : pipes_)
      if (!intact(p, c)) ++broken_;
  }
  void run() {
    for (char c = 'a'; running_; c = c == 'z' ? 'a' : char(c + 1)) {
      int fds[2];
      if (int(pipes_.size()) < kMaxPipes && pipe(fds) == 0) {
        pipes_.push_back({fds[0], fds[1]});
        ++opened_;
      } else {
        full_ = true;
      }
      checkAll(c);
      if (broken_ > 0) break;
    }
    checkAll('!');
    for (const Pipe& p : pipes_) {
      close(p.read);
      close(p.write);
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<bool> full_{false};
  std::atomic<int> opened_{0};
  std::vector<Pipe> pipes_; // the watch thread's own
  int broken_ = 0;          // written by the watch thread, read after joining it
  std::thread thread_;
};

// Reader and writer threads both meet a reset connection; the stream's descriptor is never
// closed twice, so descriptors opened meanwhile by someone else stay intact. The race runs on
// several streams; in every other run the peer stops listening, so the reconnections fail and
// the stream lives on with its connection down until it is deleted.
TEST(SocketStream, ConcurrentReconnectKeepsOtherDescriptors) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    Peer peer;
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), peer.port(), &s), aErrNone);
    ASSERT_TRUE(peer.accept());
    if (run % 2 == 1) peer.stopListening();
    DescriptorWatch watch;
    watch.waitForMore(2);

    // Reader and writer start together, so that both can meet the reset connection.
    peer.reset();
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      for (int i = 0; i < 1000000 && ready.load() < 2; ++i)
        std::this_thread::yield();
    };
    std::thread reader([s, &together] {
      together();
      char byte;
      for (int i = 0; i < 200; ++i)
        aStream_Read(s, &byte, 1);
    });
    std::thread writer([s, &together] {
      together();
      for (int i = 0; i < 20; ++i)
        aStream_Write(s, "ab", 2);
    });
    reader.join();
    writer.join();
    // Numbers given up in the race are taken by the watch before the stream goes.
    watch.waitForMore(4);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_GE(watch.opened(), 6);
  }
}

} // namespace
