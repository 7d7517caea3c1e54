// Store slots (command 4) and factory data (command 0x5E) of a persona.
#include "peers/simmodule/Persona.h"

namespace simmodule {

namespace {

// Sub-command values found in byte 1 of a slot packet. Values 1 to 4 name a slot by store and
// number; 6 to 8 act on a handle that is already open. An error answer echoes the sub-command with
// 0x80 set, so a failed read (6) is answered as 0x86.
constexpr uint8_t kCapacity = 1;
constexpr uint8_t kSize = 2;
constexpr uint8_t kOpenRead = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kRead = 6;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kClose = 8;
constexpr uint8_t kError = 0x80;
// Each read or write packet carries at most 25 bytes. Only stores 0 and 1 are accepted.
constexpr size_t kSlotChunk = 25;
constexpr uint8_t kStores = 2;

// Layout of the factory control byte: the low four bits pick the data, 0x10 marks a write, 0x40
// marks the first packet of a transfer, and 0x20 on its own closes the transfer.
constexpr uint8_t kFactorySelector = 0x0F;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr size_t kFactoryChunk = 26;

// Key into slots_, with the store in the high byte and the slot in the low byte. For example,
// store 1 slot 3 gives 0x0103.
uint16_t slotId(uint8_t store, uint8_t slot) {
  return static_cast<uint16_t>((store << 8) | slot);
}

} // namespace

// Returns a copy. A slot that was never written gives empty bytes.
Bytes Persona::slot(uint8_t store, uint8_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(slotId(store, number));
  return found == slots_.end() ? Bytes() : found->second;
}

// The flag is used up by the next accepted write chunk, so only that one checksum answer comes out
// one too high.
void Persona::corruptNextChecksum() {
  std::lock_guard<std::mutex> lock(mutex_);
  corruptChecksum_ = true;
}

bool Persona::handleSlot(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  // Packets this short are not answered; returning false leaves them to the built-in behaviour or
  // to other handlers.
  if (d.size() < 3) return false;
  const uint8_t sub = d[1];
  Bytes out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sub >= kCapacity && sub <= kOpenWrite) {
      // Sub-commands 1 to 4 must be exactly [command, sub, store, number]; any other length is not
      // handled.
      if (d.size() != 4) return false;
      const uint8_t store = d[2], number = d[3];
      if (store >= kStores || number >= kSlots) {
        out = Bytes{kCmdSlot, static_cast<uint8_t>(sub | kError), store, number, code::kRange};
      } else if (sub == kCapacity || sub == kSize) {
        // Capacity reports the fixed kSlotCapacity. Size reports the stored length, sent
        // big-endian. Because operator[] inserts an empty entry for an unknown slot, such a slot
        // reports size 0.
        const size_t v = sub == kCapacity ? kSlotCapacity : slots_[slotId(store, number)].size();
        out = Bytes{
            kCmdSlot, sub, store, number, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      } else {
        // Once handle 254 has been given out, the counter returns to 1, so 255 never comes from
        // it.
        const uint8_t handle = nextHandle_++;
        if (nextHandle_ == 0xFF) nextHandle_ = 1;
        Handle& h = handles_[handle];
        // A number reused after wrapping may still name a handle that was never closed. That
        // handle's state is discarded here.
        h = Handle();
        h.store = store;
        h.slot = number;
        h.writing = sub == kOpenWrite;
        // A read handle takes a snapshot of the slot. A write handle starts empty, so closing it
        // replaces the slot instead of appending to it.
        if (sub == kOpenRead) h.data = slots_[slotId(store, number)];
        out = Bytes{kCmdSlot, sub, store, number, handle};
      }
    } else if (sub == kRead || sub == kWrite || sub == kClose) {
      const uint8_t handle = d[2];
      auto found = handles_.find(handle);
      if (found == handles_.end()) {
        out = Bytes{kCmdSlot, static_cast<uint8_t>(sub | kError), handle, code::kNotFound};
      } else if (sub == kRead) {
        Handle& h = found->second;
        // The inner min stops the remaining count from underflowing once offset is past the end.
        // For example, 60 stored bytes are read as chunks of 25, 25 and 10, and then as empty
        // answers.
        const size_t n = std::min(kSlotChunk, h.data.size() - std::min(h.offset, h.data.size()));
        out = Bytes{kCmdSlot, sub, handle};
        out.insert(out.end(), h.data.begin() + h.offset, h.data.begin() + h.offset + n);
        h.offset += n;
      } else if (sub == kWrite) {
        Handle& h = found->second;
        const Bytes chunk(d.begin() + 3, d.end());
        // An empty chunk, a chunk over 25 bytes, or a write to a read handle is answered with kIO.
        // A chunk that would overflow the capacity is answered with kSize. In both cases nothing
        // is appended.
        if (!h.writing || chunk.empty() || chunk.size() > kSlotChunk) {
          out = Bytes{kCmdSlot, static_cast<uint8_t>(sub | kError), handle, code::kIO};
        } else if (h.data.size() + chunk.size() > kSlotCapacity) {
          out = Bytes{kCmdSlot, static_cast<uint8_t>(sub | kError), handle, code::kSize};
        } else {
          // The checksum is the byte sum modulo 256. For example, the chunk {200, 100} gives 44.
          uint8_t sum = 0;
          for (uint8_t b : chunk)
            sum = static_cast<uint8_t>(sum + b);
          if (corruptChecksum_) {
            corruptChecksum_ = false;
            sum = static_cast<uint8_t>(sum + 1);
          }
          h.data.insert(h.data.end(), chunk.begin(), chunk.end());
          out = Bytes{kCmdSlot, sub, handle, sum};
        }
      } else {
        // A write handle's data reaches the slot only on close; closing a read handle just frees
        // it.
        if (found->second.writing)
          slots_[slotId(found->second.store, found->second.slot)] = found->second.data;
        handles_.erase(found);
        out = Bytes{kCmdSlot, sub, handle, 0};
      }
    } else {
      return false;
    }
  }
  // The reply is sent after mutex_ has been released.
  reply(io, out);
  return true;
}

Bytes Persona::factoryData(uint8_t selector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = factory_.find(selector);
  return found == factory_.end() ? Bytes() : found->second;
}

void Persona::setFactoryData(uint8_t selector, Bytes data) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_[selector] = std::move(data);
}

// Reads: [0x5E, selector (| 0x40 first)] answered by up to 26 bytes. Writes: [0x5E,
// selector | 0x10 (| 0x40 first), bytes] answered by [0x5E, selector]. Either ends with
// [0x5E, 0x20, count high, count low], answered by [0x5E, 0]; a written count that differs
// from what arrived is refused and nothing is stored.
bool Persona::handleFactory(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  if (d.size() < 2) return false;
  const uint8_t control = d[1];
  const uint8_t selector = control & kFactorySelector;
  Bytes out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (control == kFactoryClose) {
      if (d.size() != 4) return false;
      // The count is big-endian. If a write is open and the count does not match what arrived, the
      // close is refused with kSize. A close with no write open is always accepted. Either way the
      // transfer ends and the pending bytes are dropped.
      const size_t count = (size_t(d[2]) << 8) | d[3];
      if (factoryWriting_ && count != factoryPending_.size()) {
        out = Bytes{kCmdFactory, kError, code::kSize};
      } else {
        if (factoryWriting_) factory_[factorySelector_] = factoryPending_;
        out = Bytes{kCmdFactory, 0};
      }
      factoryWriting_ = false;
      factoryPending_.clear();
    } else if (control & kFactoryWrite) {
      // A write flagged as first starts a fresh buffer for its selector. A later write with no
      // open transfer, or for another selector, is answered with kIO and adds nothing.
      if (control & kFactoryFirst) {
        factoryWriting_ = true;
        factorySelector_ = selector;
        factoryPending_.clear();
      }
      if (!factoryWriting_ || selector != factorySelector_) {
        out = Bytes{kCmdFactory, static_cast<uint8_t>(selector | kError), code::kIO};
      } else {
        factoryPending_.insert(factoryPending_.end(), d.begin() + 2, d.end());
        out = Bytes{kCmdFactory, selector};
      }
    } else {
      if (d.size() != 2) return false;
      // A read flagged as first abandons any write in progress without storing it, and rewinds to
      // offset 0.
      if (control & kFactoryFirst) {
        factoryWriting_ = false;
        factorySelector_ = selector;
        factoryOffset_ = 0;
      }
      auto found = factory_.find(selector);
      // Reading data that was never set, or a selector other than the one started, is answered
      // with kNotFound. For example, 30 bytes are read as 26, then 4, then empty chunks.
      if (found == factory_.end() || selector != factorySelector_) {
        out = Bytes{kCmdFactory, static_cast<uint8_t>(selector | kError), code::kNotFound};
      } else {
        const Bytes& data = found->second;
        const size_t n =
            std::min(kFactoryChunk, data.size() - std::min(factoryOffset_, data.size()));
        out = Bytes{kCmdFactory, selector};
        out.insert(out.end(), data.begin() + factoryOffset_, data.begin() + factoryOffset_ + n);
        factoryOffset_ += n;
      }
    }
  }
  reply(io, out);
  return true;
}

} // namespace simmodule
