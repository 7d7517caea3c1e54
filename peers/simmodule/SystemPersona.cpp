// The system entity (command 3) of a persona: get, set and call of its options, bytes
// values in chunks, and the stored settings entity (command 92).
#include "peers/simmodule/Persona.h"

namespace simmodule {

namespace {

// Byte 1 of a system packet holds flags in its top two bits (0x40 get, 0x80 set) and the option
// number in its low six bits. Byte 2 must carry 0x20 and holds the index in its low five bits.
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kRequest = 0x20;
constexpr uint8_t kError = 0x80;
// The last byte of each bytes-value chunk is 0x80 when more chunks follow, combined with a 7-bit
// sequence number. Each chunk carries up to 24 value bytes.
constexpr uint8_t kMore = 0x80;
constexpr size_t kChunk = 24;
constexpr uint8_t kOptionSave = 10;
constexpr uint8_t kOptionFactoryDefaults = 37;
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreFactory = 1;
constexpr uint8_t kStoreLoad = 2;

using Kind = Persona::Kind;

// The value is held in 32 bits, but a get sends only its low byte.
Persona::Option byteOption(uint32_t value, bool settable = false) {
  Persona::Option o;
  o.kind = Kind::Byte;
  o.settable = settable;
  o.value = value;
  return o;
}

// An int option is sent as four bytes, big-endian.
Persona::Option intOption(uint32_t value, bool settable = false) {
  Persona::Option o = byteOption(value, settable);
  o.kind = Kind::Int;
  return o;
}

// A call option cannot be read; setting it with no data runs it.
Persona::Option callOption() {
  Persona::Option o;
  o.kind = Kind::Call;
  o.gettable = false;
  o.settable = true;
  return o;
}

// A bytes option moves in chunks in both directions.
Persona::Option bytesOption(Bytes value) {
  Persona::Option o;
  o.kind = Kind::Bytes;
  o.settable = true;
  o.bytes = std::move(value);
  return o;
}

} // namespace

// A fresh table is built on every call, so restoring factory defaults also drops any option added
// through setOption. Negative values go out in two's complement; for example, -12000 is sent as FF
// FF D1 20.
std::map<uint8_t, Persona::Option> Persona::defaultOptions(uint8_t address, uint32_t serial) {
  std::map<uint8_t, Option> t;
  t[1] = byteOption(address);
  t[2] = byteOption(0, true);
  t[3] = byteOption(10, true);
  t[4] = byteOption(0, true);
  t[6] = byteOption(0, true);
  t[7] = intOption(0x02030004);
  t[8] = byteOption(0x13);
  t[9] = intOption(serial);
  t[10] = callOption();
  t[11] = callOption();
  t[12] = intOption(5012000);
  t[13] = byteOption(2);
  t[14] = byteOption(address);
  t[15] = byteOption(0, true);
  t[16] = byteOption(0);
  // Option 20 can be set but is refused on get.
  Option route = byteOption(0, true);
  route.gettable = false;
  t[20] = route;
  t[21] = intOption(412000);
  t[22] = intOption(3600);
  t[23] = intOption(static_cast<uint32_t>(61250));
  t[24] = callOption();
  t[25] = intOption(static_cast<uint32_t>(-12000));
  t[26] = intOption(static_cast<uint32_t>(-250000));
  t[27] = intOption(static_cast<uint32_t>(-4500));
  t[28] = intOption(static_cast<uint32_t>(-21000));
  t[29] = byteOption(1);
  t[30] = byteOption(0, true);
  t[31] = bytesOption(Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x13, 0x88});
  t[32] = bytesOption(Bytes{'S', 'i', 'm', 'M', 'o', 'd', 'u', 'l', 'e'});
  t[33] = intOption(15000);
  t[34] = intOption(25000, true);
  t[35] = intOption(0);
  t[37] = callOption();
  t[38] = byteOption(0, true);
  t[40] = intOption(0x00010002);
  t[41] = intOption(0);
  t[42] = byteOption(255, true);
  t[43] = intOption(20261212);
  t[45] = intOption(0x80000000u);
  return t;
}

Persona::Option Persona::option(uint8_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = options_.find(number);
  return found == options_.end() ? Option() : found->second;
}

void Persona::setOption(uint8_t number, const Option& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_[number] = value;
}

bool Persona::handleSystem(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  // Packets that are too short, lack the request bit, or carry flags other than a single get or
  // set are left to other handlers.
  if (d.size() < 3 || !(d[2] & kRequest)) return false;
  const uint8_t flags = d[1] & 0xC0;
  const uint8_t number = d[1] & 0x3F;
  const uint8_t index = d[2] & 0x1F;
  if (flags != kGet && flags != kSet) return false;
  // A set is answered with number | 0xC0 (option 3 becomes 0xC3); a get is answered with the plain
  // number.
  const uint8_t replyOption = flags == kGet ? number : static_cast<uint8_t>(number | 0xC0);
  // Every path that ends in an error unlocks first, so reply never runs while holding mutex_.
  auto error = [&](uint8_t code) {
    reply(io, Bytes{kCmdSystem, replyOption, static_cast<uint8_t>(index | kError), code});
    return true;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  // Only index 0 exists.
  if (index != 0) {
    lock.unlock();
    return error(code::kInvalidEntity);
  }
  auto found = options_.find(number);
  if (found == options_.end()) {
    lock.unlock();
    return error(code::kInvalidOption);
  }
  Option& o = found->second;

  if (flags == kGet) {
    if (!o.gettable || o.kind == Kind::Call) {
      lock.unlock();
      return error(code::kInvalidOption);
    }
    // The value is copied before unlocking, because several replies follow. The do-while always
    // sends at least one chunk, so an empty value gives one chunk with sequence byte 0. For
    // example, 30 bytes go out as 24 bytes with 0x80, then 6 bytes with 0x01.
    if (o.kind == Kind::Bytes) {
      const Bytes value = o.bytes;
      lock.unlock();
      size_t offset = 0;
      uint8_t sequence = 0;
      do {
        const size_t n = std::min(kChunk, value.size() - offset);
        Bytes chunk{kCmdSystem, number, index};
        chunk.insert(chunk.end(), value.begin() + offset, value.begin() + offset + n);
        offset += n;
        chunk.push_back(
            static_cast<uint8_t>((offset < value.size() ? kMore : 0) | (sequence & 0x7F)));
        ++sequence;
        reply(io, chunk);
      } while (offset < value.size());
      return true;
    }
    Bytes out{kCmdSystem, number, index};
    if (o.kind == Kind::Byte) {
      out.push_back(static_cast<uint8_t>(o.value));
    } else {
      // Big-endian; for example, 0x02030004 is sent as 02 03 00 04.
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(o.value >> shift));
    }
    lock.unlock();
    reply(io, out);
    return true;
  }

  if (!o.settable) {
    lock.unlock();
    return error(code::kPermission);
  }
  // The value bytes follow [command, option, index].
  const Bytes value(d.begin() + 3, d.end());
  switch (o.kind) {
  case Kind::Call:
    // A call that carries data breaks out of the switch to kSize. Save (10) copies the whole table
    // under the key handleStore uses for the system entity. Factory defaults (37) replace the
    // table. Other calls just answer.
    if (!value.empty()) break;
    if (number == kOptionSave) stored_[kCmdSystem << 8] = options_;
    if (number == kOptionFactoryDefaults) options_ = defaultOptions(address_, serial_);
    lock.unlock();
    reply(io, Bytes{kCmdSystem, replyOption, index});
    return true;
  case Kind::Byte:
    // A length that does not match the option's kind ends at the kSize answer below.
    if (value.size() != 1) break;
    o.value = value[0];
    lock.unlock();
    reply(io, Bytes{kCmdSystem, replyOption, index});
    return true;
  case Kind::Int:
    if (value.size() != 4) break;
    o.value = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) |
              value[3];
    lock.unlock();
    reply(io, Bytes{kCmdSystem, replyOption, index});
    return true;
  case Kind::Bytes: {
    // A chunk: value bytes, then the sequence byte.
    if (value.empty()) break;
    const uint8_t sequenceByte = value.back();
    const uint8_t sequence = sequenceByte & 0x7F;
    // Sequence 0 starts a new transfer for this option and throws away any half-received one.
    if (sequence == 0) {
      pendingBytes_.clear();
      pendingOption_ = number;
      pendingSequence_ = 0;
    }
    // A chunk out of order, or for another option, aborts the transfer with kRange; the sender
    // must start again at 0.
    if (pendingOption_ != number || sequence != pendingSequence_) {
      pendingBytes_.clear();
      pendingSequence_ = 0;
      lock.unlock();
      return error(code::kRange);
    }
    pendingBytes_.insert(pendingBytes_.end(), value.begin(), value.end() - 1);
    // The sequence wraps at 128.
    pendingSequence_ = static_cast<uint8_t>((pendingSequence_ + 1) & 0x7F);
    // Only the last chunk is answered. The unique_lock releases mutex_ on return.
    if (sequenceByte & kMore) return true; // no reply until the last chunk
    Bytes complete;
    complete.swap(pendingBytes_);
    pendingSequence_ = 0;
    // The length is checked only once the value is complete. A value over kNameCapacity is
    // discarded and the old value kept.
    if (complete.size() > kNameCapacity) {
      lock.unlock();
      return error(code::kSize);
    }
    o.bytes = std::move(complete);
    lock.unlock();
    reply(io, Bytes{kCmdSystem, replyOption, index});
    return true;
  }
  }
  // Reached by break: the data length does not fit the option's kind.
  lock.unlock();
  return error(code::kSize);
}

// Stored settings: an int (command << 8 | index) at option 0 (save), 1 (factory defaults)
// or 2 (load). Only the system entity has settings to store.
bool Persona::handleStore(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  // Only set packets carrying the request bit are handled.
  if (d.size() < 3 || (d[1] & 0xC0) != kSet || !(d[2] & kRequest)) return false;
  const uint8_t number = d[1] & 0x3F;
  const uint8_t replyOption = static_cast<uint8_t>(number | 0xC0);
  auto error = [&](uint8_t code) {
    reply(io, Bytes{kCmdStore, replyOption, kError, code});
    return true;
  };
  // The packet must be [command, option, index, 0, 0, command, index] for the system entity. The
  // int is big-endian, and its top two bytes must be zero.
  if (d.size() != 7) return error(code::kSize);
  const uint16_t entity = static_cast<uint16_t>((d[5] << 8) | d[6]);
  // The entity is checked before the option number, so an unknown option with a bad entity is
  // answered with kInvalidEntity.
  if (d[3] != 0 || d[4] != 0 || entity != (kCmdSystem << 8)) return error(code::kInvalidEntity);
  uint8_t failure = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (number == kStoreSave) {
      stored_[entity] = options_;
    } else if (number == kStoreFactory) {
      options_ = defaultOptions(address_, serial_);
    } else if (number == kStoreLoad) {
      // Load fails with kNotFound until a save has happened, either here or through system option
      // 10.
      auto found = stored_.find(entity);
      if (found == stored_.end())
        failure = code::kNotFound;
      else
        options_ = found->second;
    } else {
      failure = code::kInvalidOption;
    }
  }
  if (failure) return error(failure);
  reply(io, Bytes{kCmdStore, replyOption, 0x00});
  return true;
}

} // namespace simmodule
