/*
 * Simulates the module's side of the command-95 upgrade. attach() registers handle(), which
 * dispatches each packet on its option byte and either answers through reply() or stays silent.
 * Received bytes collect in pending_: at SUM they are kept in loader_ while no loader runs, and at
 * WRITE they go into memory_ once one does. LOAD sets the loader running and REBOOT clears it, and
 * each is followed by restart(). All state sits behind mutex_, which is released before every
 * reply, callback and restart.
 */
#include "peers/simmodule/UpgradePersona.h"

#include <cstdio>
#include <cstdlib>

namespace simmodule {

namespace {

constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7, kDataUei = 10;
constexpr uint8_t kInfo = 0x49, kInfoHasUEI = 1;
// DATA_UEI requests carry option 10 with kSetFlag (0x8A) and are answered with kReplySet (0xCA).
constexpr uint8_t kSetFlag = 0x80, kReplySet = 0xC0, kRequest = 0x20, kMore = 0x80;
constexpr uint32_t kLoadBase = 0x10000000;

// Appends big-endian: 0x10000000 becomes 10 00 00 00.
void putInt(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

// Plain byte sum, wrapping modulo 2^32.
uint32_t sum(const Bytes& bytes) {
  uint32_t total = 0;
  for (uint8_t b : bytes)
    total += b;
  return total;
}

} // namespace

// Linear search of the table; on an unknown name `*fault` is left untouched.
bool UpgradePersona::faultByName(const std::string& name, Fault* fault) {
  static const std::pair<const char*, Fault> names[] = {
      {"none", Fault::None},
      {"short-data-count", Fault::ShortDataCount},
      {"sum-mismatch", Fault::SumMismatch},
      {"prepare-refused", Fault::PrepareRefused},
      {"prepare-silent", Fault::PrepareSilent},
      {"block-size-zero", Fault::BlockSizeZero},
      {"short-write-reply", Fault::ShortWriteReply},
      {"silent-load", Fault::SilentLoad},
      {"reboot-ignored", Fault::RebootIgnored},
      {"no-uei-bytes", Fault::NoUEIBytes},
      {"drop-mid-block", Fault::DropMidBlock},
      {"never-comes-back", Fault::NeverComesBack},
      {"gone-after-reboot", Fault::GoneAfterReboot},
  };
  for (const auto& entry : names)
    if (name == entry.first) {
      *fault = entry.second;
      return true;
    }
  return false;
}

UpgradePersona::UpgradePersona(const Config& config)
    : config_(config), loaderRunning_(config.loaderFromStart) {}

bool UpgradePersona::firmwareIdentity(const std::map<uint32_t, Bytes>& memory, std::string* version,
                                      uint32_t* build) {
  static const std::string marker = "simmodule-firmware ";
  for (const auto& segment : memory) {
    const std::string text(segment.second.begin(), segment.second.end());
    // Each occurrence of the marker is tried in turn, searching again from one past it, so a
    // malformed earlier copy does not hide a later good one.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const size_t end = text.find(';', at);
      // The closing ';' must lie within 64 bytes of the marker's start.
      if (end == std::string::npos || end - at > 64) continue;
      const std::string fields = text.substr(at + marker.size(), end - at - marker.size());
      const size_t space = fields.find(' ');
      if (space == std::string::npos) continue;
      char* last = nullptr;
      const unsigned long number = std::strtoul(fields.c_str() + space + 1, &last, 10);
      // The explicit empty-build test is needed because strtoul on "" yields 0 with `last` at the
      // terminator. Example: "simmodule-firmware 1.2.3 45;" gives version "1.2.3" and build 45.
      if (*last != '\0' || space + 1 == fields.size() || number > 0xFFFFFFFFul) continue;
      *version = fields.substr(0, space);
      *build = static_cast<uint32_t>(number);
      return true;
    }
  }
  return false;
}

void UpgradePersona::attach(Module& io) {
  // The handler keeps `this`, so the persona has to outlive io's use of it.
  io.addHandler([this](Module& module, const Packet& packet) { return handle(module, packet); });
}

std::map<uint32_t, Bytes> UpgradePersona::memory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_;
}

std::map<uint32_t, Bytes> UpgradePersona::loader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loader_;
}

bool UpgradePersona::loaderRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaderRunning_;
}

int UpgradePersona::reboots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reboots_;
}

uint64_t UpgradePersona::ueiValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ueiValues_;
}

uint64_t UpgradePersona::dataPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataPackets_;
}

bool UpgradePersona::present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentLocked();
}

bool UpgradePersona::presentLocked() const {
  // Present when never sent away, or when not gone for good and the down time has passed.
  return !away_ || (!gone_ && std::chrono::steady_clock::now() >= backAt_);
}

void UpgradePersona::restart(Module& io, int downMs) {
  if (!config_.routed) {
    // Without a router the link itself restarts; "never back" becomes one hour down.
    io.restart(downMs < 0 ? 3600 * 1000 : downMs);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  away_ = true;
  gone_ = downMs < 0;
  // A negative time sets gone_, so presentLocked() stays false whatever backAt_ holds.
  backAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(downMs < 0 ? 0 : downMs);
}

bool UpgradePersona::saveMemory(const std::string& path) const {
  const std::map<uint32_t, Bytes> image = memory();
  // Writing to a ".part" file and renaming it replaces `path` only after every write and the close
  // succeed.
  const std::string temporary = path + ".part";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const auto& segment : image) {
    Bytes head;
    putInt(head, segment.first);
    putInt(head, static_cast<uint32_t>(segment.second.size()));
    ok = ok && std::fwrite(head.data(), 1, head.size(), f) == head.size();
    ok = ok &&
         (segment.second.empty() ||
          std::fwrite(segment.second.data(), 1, segment.second.size(), f) == segment.second.size());
  }
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

void UpgradePersona::reply(Module& io, Bytes data) {
  io.send(Packet{config_.address, std::move(data)});
}

bool UpgradePersona::handle(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  // Returning false leaves the packet to other handlers.
  if (packet.address != config_.address || d.empty()) return false;
  if (config_.routed) {
    // Away from the router's network: whatever is sent to the module goes unanswered.
    std::lock_guard<std::mutex> lock(mutex_);
    // While away, packets are swallowed unanswered. The first one after the down time clears
    // away_.
    if (!presentLocked()) return true;
    away_ = false;
  }
  // Is a set of DATA_UEI supported?
  if (d[0] == kInfo) {
    // The query is [0x49, 1, 95, option, x, y]. Status 0 is given only for option 10 with 0, 0x80,
    // and status 29 otherwise.
    if (d.size() == 6 && d[1] == kInfoHasUEI && d[2] == kCmdUpgrade) {
      const bool yes =
          d[3] == kDataUei && d[4] == 0 && d[5] == 0x80 && config_.fault != Fault::NoUEIBytes;
      reply(io, Bytes{kInfo, kInfoHasUEI, d[2], d[3], d[4], static_cast<uint8_t>(yes ? 0 : 29)});
      return true;
    }
    return false;
  }
  if (d[0] != kCmdUpgrade || d.size() < 2) return false;

  // A DATA_UEI chunk: [95, 0x8A, 0x20, bytes..., sequence].
  if (d[1] == (kDataUei | kSetFlag) && d.size() >= 4 && (d[2] & kRequest)) {
    if (config_.fault == Fault::NoUEIBytes) {
      reply(io, Bytes{kCmdUpgrade, static_cast<uint8_t>(kDataUei | kReplySet), 0x80, 29});
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // DATA_UEI chunks count toward the same dataPackets_ as DATA, so the drop happens on the third
    // of either.
    if (config_.fault == Fault::DropMidBlock && loaderRunning_ && ++dataPackets_ == 3) {
      lock.unlock();
      io.disconnect();
      return true;
    }
    const uint8_t sequence = d.back();
    // Sequence 0 starts a value unless one is in progress: a value of more than 128 chunks
    // wraps its sequence numbers through 0.
    if ((sequence & 0x7F) == 0 && !ueiInProgress_) ueiBytes_.clear(), ueiSequence_ = 0;
    ueiInProgress_ = (sequence & kMore) != 0;
    // A chunk out of order resets the value and is answered with status 13.
    if ((sequence & 0x7F) != ueiSequence_) {
      ueiInProgress_ = false;
      ueiBytes_.clear();
      ueiSequence_ = 0;
      lock.unlock();
      reply(io, Bytes{kCmdUpgrade, static_cast<uint8_t>(kDataUei | kReplySet), 0x80, 13});
      return true;
    }
    // The payload lies between the three header bytes and the trailing sequence byte.
    ueiBytes_.insert(ueiBytes_.end(), d.begin() + 3, d.end() - 1);
    // Wraps 127 to 0, matching the 7-bit sequence field.
    ueiSequence_ = static_cast<uint8_t>((ueiSequence_ + 1) & 0x7F);
    // Chunks flagged "more" get no answer; only the last one of a value is acknowledged.
    if (sequence & kMore) return true;
    // A finished value joins pending_ like DATA bytes, but it is counted only while the loader
    // runs.
    pending_.insert(pending_.end(), ueiBytes_.begin(), ueiBytes_.end());
    if (loaderRunning_) ++ueiValues_;
    ueiBytes_.clear();
    ueiSequence_ = 0;
    lock.unlock();
    reply(io, Bytes{kCmdUpgrade, static_cast<uint8_t>(kDataUei | kReplySet), 0x00});
    return true;
  }

  // Called before taking mutex_: loaderRunning() locks it itself, and the mutex is not recursive.
  if (config_.step) config_.step(d[1], loaderRunning());
  std::unique_lock<std::mutex> lock(mutex_);
  switch (d[1]) {
  case kInit: {
    pending_.clear();
    lock.unlock();
    Bytes out{kCmdUpgrade, kInit};
    // INIT answers [95, 0, load base as 4 big-endian bytes].
    putInt(out, kLoadBase);
    reply(io, out);
    return true;
  }
  case kPrepare: {
    if (d.size() < 7) return false;
    // The block address is read big-endian from bytes 3..6.
    address_ = (uint32_t(d[3]) << 24) | (uint32_t(d[4]) << 16) | (uint32_t(d[5]) << 8) | d[6];
    pending_.clear();
    // Re-preparing an address discards what was written there before.
    if (loaderRunning_)
      memory_[address_].clear();
    else
      loader_[address_].clear();
    lock.unlock();
    if (config_.fault == Fault::PrepareSilent) return true;
    const uint8_t status = config_.fault == Fault::PrepareRefused ? 1 : 0;
    const uint16_t size = config_.fault == Fault::BlockSizeZero ? 0 : config_.blockSize;
    // Answer: [95, 7, status, block size high, low].
    reply(io, Bytes{kCmdUpgrade, kStatus, status, static_cast<uint8_t>(size >> 8),
                    static_cast<uint8_t>(size)});
    return true;
  }
  case kData: {
    const size_t count = d.size() - 2;
    ++dataPackets_;
    if (config_.fault == Fault::DropMidBlock && loaderRunning_ && dataPackets_ == 3) {
      lock.unlock();
      io.disconnect();
      return true;
    }
    // Truncated to 8 bits: a 300-byte DATA payload is answered as 44.
    uint8_t answered = static_cast<uint8_t>(count);
    if (config_.fault == Fault::ShortDataCount)
      answered = static_cast<uint8_t>(count - 1); // and nothing is kept
    else
      pending_.insert(pending_.end(), d.begin() + 2, d.end());
    lock.unlock();
    reply(io, Bytes{kCmdUpgrade, kData, answered});
    return true;
  }
  case kSum: {
    uint32_t total = sum(pending_);
    if (config_.fault == Fault::SumMismatch) total += 1;
    // A loader block is kept once its sum has been asked for.
    if (!loaderRunning_) {
      Bytes& block = loader_[address_];
      block.insert(block.end(), pending_.begin(), pending_.end());
      pending_.clear();
    }
    lock.unlock();
    Bytes out{kCmdUpgrade, kStatus, 0};
    putInt(out, total);
    reply(io, out);
    return true;
  }
  case kWrite: {
    if (d.size() < 4) return false;
    const size_t count = (size_t(d[2]) << 8) | d[3];
    uint8_t status = 0;
    // Status 2 when no loader runs or WRITE asks for more than was received. pending_ is cleared
    // either way.
    if (!loaderRunning_ || count > pending_.size()) {
      status = 2;
    } else {
      Bytes& block = memory_[address_];
      // Only the last `count` pending bytes are written: with 1030 pending and count 1024, the
      // first 6 are dropped.
      block.insert(block.end(), pending_.end() - static_cast<long>(count), pending_.end());
    }
    pending_.clear();
    lock.unlock();
    if (config_.fault == Fault::ShortWriteReply)
      reply(io, Bytes{kCmdUpgrade, kStatus});
    else
      reply(io, Bytes{kCmdUpgrade, kStatus, status});
    return true;
  }
  case kLoad: {
    lock.unlock();
    if (config_.fault != Fault::SilentLoad && config_.fault != Fault::NeverComesBack)
      reply(io, Bytes{kCmdUpgrade, kLoad});
    // Re-locked after the answer so that the state changes follow the reply.
    lock.lock();
    loaderRunning_ = true;
    dataPackets_ = 0;
    // Counters restart so that they describe only this loader run.
    ueiValues_ = 0;
    lock.unlock();
    if (config_.loaded) config_.loaded();
    restart(io, config_.fault == Fault::NeverComesBack ? -1 : config_.restartDownMs);
    return true;
  }
  case kReboot: {
    // Ignored entirely: no count, no answer, no restart.
    if (config_.fault == Fault::RebootIgnored) return true;
    ++reboots_;
    loaderRunning_ = false;
    lock.unlock();
    // Saved after unlocking, because memory() takes the mutex.
    if (!config_.memoryPath.empty()) saveMemory(config_.memoryPath);
    if (config_.rebooted) config_.rebooted(memory());
    restart(io, config_.fault == Fault::GoneAfterReboot ? -1 : config_.restartDownMs);
    return true;
  }
  default:
    // Unknown options go unanswered and are left to other handlers.
    return false;
  }
}

} // namespace simmodule
