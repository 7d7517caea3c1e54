// Persona: dispatch, module information, echo, streams and the attachment to a simulated
// module. The entity and storage parts live in SystemPersona.cpp, I2CPersona.cpp and
// StorePersona.cpp.
#include "peers/simmodule/Persona.h"

#include <chrono>

namespace simmodule {

namespace {

constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoHasUEI = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamState = 0x41;
constexpr uint8_t kSampleInt = 3;
constexpr uint8_t kWildcard = 0xFF;
constexpr uint8_t kWildcardStreamOption = 27; // what a registration for every option streams

// Big-endian helpers: putInt(0x01020304) appends 01 02 03 04, and getInt reads it back.
void putInt(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t getInt(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

Persona::Persona(uint8_t address, uint32_t serial)
    : address_(address), serial_(serial), options_(defaultOptions(address, serial)) {}

Persona::~Persona() {
  // The stream thread uses mutex_ and streams_, so it is joined before the members go.
  stopStreaming();
}

void Persona::reply(Module& io, Bytes data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pending replacement swaps out whatever reply was built, once only. The send happens after
    // mutex_ is released.
    if (replaceNext_) {
      replaceNext_ = false;
      data = nextReply_;
    }
  }
  io.send(Packet{address_, std::move(data)});
}

void Persona::replaceNextReply(Bytes data) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextReply_ = std::move(data);
  replaceNext_ = true;
}

bool Persona::handle(Module& io, const Packet& packet) {
  // Packets for other addresses and empty ones are left unclaimed, so the next persona or the
  // module's defaults can take them.
  if (packet.address != address_ || packet.data.empty()) return false;
  switch (packet.data[0]) {
  case kCmdSystem:
    return handleSystem(io, packet);
  case kCmdSlot:
    return handleSlot(io, packet);
  case kCmdI2C:
    return handleI2C(io, packet);
  case kCmdEcho:
    reply(io, packet.data);
    return true;
  case kCmdInfo:
    return handleInfo(io, packet);
  case kCmdStore:
    return handleStore(io, packet);
  case kCmdStream:
    return handleStream(io, packet);
  case kCmdFactory:
    return handleFactory(io, packet);
  default:
    return false;
  }
}

bool Persona::handleInfo(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  if (d.size() == 2 && d[1] == kInfoBuild) {
    Bytes out{kCmdInfo, kInfoBuild};
    putInt(out, build());
    // The full reply is 0x49, 0xFF and four big-endian build bytes, 6 in all. A length of 5 drops
    // the build's lowest byte.
    if (out.size() > buildReplyLength_.load()) out.resize(buildReplyLength_.load());
    reply(io, out);
    return true;
  }
  if (d.size() == 6 && d[1] == kInfoHasUEI) {
    // Only the system entity at subindex 0 can match. A d[5] of 0x40 asks for get, which needs a
    // gettable option that is not a call; any other value is treated as a set and needs a settable
    // one.
    uint8_t result = code::kInvalidEntity;
    if (d[2] == kCmdSystem) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = options_.find(d[3]);
      result = code::kInvalidOption;
      if (found != options_.end() && d[4] == 0) {
        const bool get = d[5] == 0x40;
        const Option& o = found->second;
        if ((get && o.gettable && o.kind != Kind::Call) || (!get && o.settable)) result = 0;
      }
    }
    reply(io, Bytes{kCmdInfo, kInfoHasUEI, d[2], d[3], d[4], result});
    return true;
  }
  if (d.size() == 3 && d[1] == kInfoClassQuantity) {
    // Only the system and I2C classes report one member; every other class reports 0.
    const uint8_t quantity = (d[2] == kCmdSystem || d[2] == kCmdI2C) ? 1 : 0;
    reply(io, Bytes{kCmdInfo, kInfoClassQuantity, d[2], quantity});
    return true;
  }
  if (d.size() == 4 && (d[1] == kInfoSubClassQuantity || d[1] == kInfoEntityGroup)) {
    // One subclass per class; entity groups are numbered after their class.
    const uint8_t value = d[1] == kInfoSubClassQuantity ? (d[3] == 0 ? 1 : 0) : d[2];
    reply(io, Bytes{kCmdInfo, d[1], d[2], d[3], value});
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Streams

size_t Persona::registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

void Persona::setStreamPeriodUs(int periodUs) {
  // Negative periods are stored as 0, which sends samples without pausing.
  streamPeriodUs_.store(periodUs < 0 ? 0 : periodUs);
}

void Persona::startStreaming(Module* io) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // At most one stream thread; a running one is kept as it is.
  if (streamThread_.joinable()) return;
  streamStop_.store(false);
  streamThread_ = std::thread(&Persona::streamLoop, this, io);
}

void Persona::stopStreaming() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    streamStop_.store(true);
    // The swap leaves streamThread_ empty, so a later startStreaming starts afresh. The join
    // happens after threadMutex_ is released.
    thread.swap(streamThread_);
  }
  if (thread.joinable()) thread.join();
}

bool Persona::handleStream(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  if (d.size() == 7 && (d[1] == kStreamEnable || d[1] == kStreamDisable) && d[2] == 0x20) {
    // The key is module, command, option and index, high byte first.
    const uint32_t key = getInt(&d[3]);
    const uint8_t module = static_cast<uint8_t>(key >> 24);
    StreamKey stream{static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                     static_cast<uint8_t>(key)};
    // A wildcard option registers option 27. A wildcard command or index, or another module's
    // address, is refused with a range error.
    if (stream.option == kWildcard) stream.option = kWildcardStreamOption;
    if (module != address_ || stream.command == kWildcard || stream.index == kWildcard) {
      reply(io, Bytes{kCmdStream, static_cast<uint8_t>(d[1] | 0x40), 0x80, code::kRange});
      return true;
    }
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (d[1] == kStreamEnable)
        streams_.emplace(stream, 0);
      else
        streams_.erase(stream);
      start = !streams_.empty();
    }
    // The reply goes out before the first sample.
    reply(io, Bytes{kCmdStream, static_cast<uint8_t>(d[1] | 0x40), 0x00});
    // Streaming starts once any registration exists. It is not stopped when the last one goes; the
    // loop only idles.
    if (start) startStreaming(&io);
    return true;
  }
  if (d.size() == 3 && d[1] == kStreamState && d[2] == 0x20) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t state = streams_.empty() ? 0 : 1;
    // Sent directly rather than through reply, so a pending replacement is not used here.
    io.send(Packet{address_, Bytes{kCmdStream, kStreamState & 0x3F, 0x00, state}});
    return true;
  }
  return false;
}

// Sends one int sample per registered stream per period: command, option, index with the
// stream bit, the sample type, a microsecond timestamp, the value, and sequence byte 0.
void Persona::streamLoop(Module* io) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (!streamStop_.load()) {
    std::vector<std::pair<StreamKey, uint32_t>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& stream : streams_)
        due.emplace_back(stream.first, ++stream.second);
    }
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    for (const auto& item : due) {
      Bytes sample{item.first.command, item.first.option,
                   static_cast<uint8_t>(0x40 | (item.first.index & 0x1F)), kSampleInt};
      // The timestamp is microseconds since the loop started, as two words, high word first.
      putInt(sample, static_cast<uint32_t>(now >> 32));
      putInt(sample, static_cast<uint32_t>(now));
      putInt(sample, item.second);
      sample.push_back(0);
      if (io->send(Packet{address_, sample}))
        samplesSent_.fetch_add(1);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // no connection
    }
    const int period = streamPeriodUs_.load();
    // With no registrations the loop checks every millisecond. With period 0 it does not sleep.
    // Otherwise it sleeps to a fixed schedule, 1000 µs giving ticks at 1 ms, 2 ms and so on, so
    // send time does not add drift.
    if (due.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (period > 0) {
      next += std::chrono::microseconds(period);
      std::this_thread::sleep_until(next);
    }
  }
}

void attachPersonas(Module& io, std::vector<std::shared_ptr<Persona>> personas) {
  // The handler holds copies of the shared pointers, keeping the personas alive as long as it
  // exists. The first persona that claims a packet ends the search.
  io.addHandler([personas](Module& module, const Packet& packet) {
    for (const auto& persona : personas)
      if (persona->handle(module, packet)) return true;
    return false;
  });
}

} // namespace simmodule
