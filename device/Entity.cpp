/*
 * Implements EntityClass. It binds an entity (a command byte and an index) to a Module and turns
 * each option read, write or call into a UEI request sent through the module's Link, then waits
 * for that request's reply. The typed getters and setters pass through getTyped and setTyped into
 * getUEI or setRequest. Those stamp the module address, command, flagged option and flagged
 * specifier on the uei, send it, and then put back the unflagged option and index that the reply
 * filter compares against. Bytes reads run their own chunk loop with a private filter and transfer
 * record. Until init gives a module, link() is null and the exchange methods stop with
 * aErrResource.
 */
#include "device/Entity.h"

#include "link/aLink.h"

#include <cstring>
#include <type_traits>

namespace Merovant {
namespace Tessarine {

namespace {

// The store entity's class and its three options; storeCommand sends these to index 0 of the same
// module.
constexpr uint8_t cmdSTORE = 92;
constexpr uint8_t sSTORE_SAVE = 0;
constexpr uint8_t sSTORE_FACTORY = 1;
constexpr uint8_t sSTORE_LOAD = 2;

// State of one bytes transfer. Link::receiveUEI hands its uei to the filter as the
// reference; the uei is the first member, so the filter reaches the whole record from it.
struct BytesTransfer {
  uei header;       // module, command, option and index of the reply; type bytes, capacity
  // Starts at 0 from value-initialisation and wraps with aUEI_BYTES_SEQUENCE after each chunk that
  // says more follows.
  uint8_t sequence; // chunk number expected next
  // Taken from the continue bit of each accepted chunk, and cleared before every wait, so a failed
  // wait never reads as more to come.
  bool more;
  uint8_t* buffer;
  // capacity is the caller's buffer size; length counts the bytes copied so far, and getUEIBytes
  // reports it even when a later chunk fails.
  size_t capacity;
  size_t length;
  // Stays aErrNone until the filter takes an error reply, a short chunk or an overflowing chunk;
  // getUEIBytes then returns this in place of receiveUEI's success.
  aErr err;
};
static_assert(std::is_standard_layout<BytesTransfer>::value, "the uei leads the record");

// Takes a packet only when its module, command, unflagged option and index match the header. Error
// replies and malformed or overflowing chunks are taken as well, so the wait ends at once, with
// the outcome left in err.
bool sUEIBytesFilter(const aPacket* packet, const void* reference) {
  BytesTransfer* t = reinterpret_cast<BytesTransfer*>(const_cast<void*>(reference));
  const uei& h = t->header;
  if (packet->address != h.module || packet->dataSize <= 2) return false;
  if (packet->data[0] != h.command || packet->data[1] != h.option) return false;
  if ((packet->data[2] & aUEI_INDEX_MASK) != h.specifier) return false;
  if (packet->data[2] & aUEI_ERROR) {
    // The module's code sits at data[3]; a missing byte or a 0 still counts as an error, given as
    // aErrUnknown.
    t->err = (packet->dataSize > 3 && packet->data[3] != 0) ? static_cast<aErr>(packet->data[3])
                                                            : static_cast<aErr>(aErrUnknown);
    return true;
  }
  // A chunk holds at least its three header bytes and the sequence byte.
  if (packet->dataSize < 4) {
    t->err = aErrPacket;
    return true;
  }
  // A chunk is three header bytes, then the payload, then a sequence byte that also holds the
  // continue flag. A chunk with any other sequence number is not taken and the wait goes on; with
  // 2 expected, for example, a repeated chunk 1 is passed over.
  const uint8_t sequenceByte = packet->data[packet->dataSize - 1];
  if ((sequenceByte & aUEI_BYTES_SEQUENCE) != t->sequence) return false;
  // Example: a 28-byte chunk carries 24 payload bytes at data[3..26], and its sequence byte is
  // data[27].
  const size_t n = packet->dataSize - 4u;
  // An overflowing chunk is refused whole. None of it is copied, so length stays at what fitted
  // before it.
  if (t->length + n > t->capacity) {
    t->err = aErrMemory;
    return true;
  }
  std::memcpy(t->buffer + t->length, packet->data + 3, n);
  t->length += n;
  t->more = (sequenceByte & aUEI_BYTES_CONTINUE) != 0;
  return true;
}

} // namespace

// owner is set by the constructor; module stays null until init, which makes link() null.
struct EntityClass::impl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : m_impl(new impl) {
  m_impl->owner = this;
}

EntityClass::~EntityClass() {
  delete m_impl;
}

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
  return m_impl->index;
}

Module* EntityClass::module() const {
  return m_impl->module;
}

Link* EntityClass::link() const {
  // A null module or a module without a Link gives null here, which every exchange turns into
  // aErrResource.
  return m_impl->module ? m_impl->module->getLink() : nullptr;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* l = link();
  if (!l) return aErrResource;
  return l->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* buffer) {
  Link* l = link();
  if (!l) return aErrResource;
  return l->receivePacket(m_impl->module->getModuleAddress(), prefix, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* value) {
  if (!value) return aErrParam;
  Link* l = link();
  if (!l) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  // A byte-typed request carries the subindex in its byte value; any other type looks up the
  // stream cache at subindex 0.
  const uint8_t subindex = value->type == ueiTypeByte ? value->v.byteVal : 0;
  uint32_t cached = 0;
  // Any result other than aErrNotFound ends the call here, with the cached word given as an int;
  // only a cache miss asks the module.
  aErr err = l->getStreamValue(address, m_impl->command, option, m_impl->index, subindex, &cached);
  if (err != aErrNotFound) {
    value->type = ueiTypeInt;
    value->v.intVal = cached;
    return err;
  }
  // The request form: the option carries aUEI_GET and the specifier carries aUEI_REQUEST. A byte
  // value stays so that it is sent as the subindex.
  value->module = address;
  value->command = m_impl->command;
  value->option = static_cast<uint8_t>(option | aUEI_GET);
  value->specifier = static_cast<uint8_t>(m_impl->index | aUEI_REQUEST);
  if (value->type != ueiTypeByte) value->type = ueiTypeNone;
  err = l->sendUEI(*value);
  if (err != aErrNone) return err;
  // The reply filter compares against the unflagged option and index, so the request flags come
  // off before the wait. v.byteVal still holds the subindex that the filter checks in the 6- and
  // 8-byte reply forms.
  value->option = option;
  value->specifier = m_impl->index;
  err = l->receiveUEI(address, m_impl->command, option, m_impl->index, value);
  if (err != aErrNone) return err;
  // On an error reply the filter leaves the module's code in the byte value, and that code becomes
  // the result.
  if (value->specifier & aUEI_ERROR) return value->v.byteVal;
  return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* value) {
  // A subindex of -1 makes setRequest send the value without a subindex.
  return setRequest(option, -1, value);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
  return setRequest(option, subindex, value);
}

// A set, with the subindex after the specifier unless it is negative, and its reply.
aErr EntityClass::setRequest(uint8_t option, int subindex, uei* value) {
  if (!value) return aErrParam;
  Link* l = link();
  if (!l) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  value->module = address;
  value->command = m_impl->command;
  value->option = static_cast<uint8_t>(option | aUEI_SET);
  value->specifier = static_cast<uint8_t>(m_impl->index | aUEI_REQUEST);
  // A negative subindex uses the plain form; 0 to 255 is passed as the byte sent before the value.
  aErr err = subindex < 0 ? l->sendUEI(*value) : l->sendUEI(*value, static_cast<uint8_t>(subindex));
  if (err != aErrNone) return err;
  // Set replies carry aUEI_REPLY_SET in the option, unlike get replies, and receiveUEI is given
  // this flagged option.
  value->option = static_cast<uint8_t>(option | aUEI_REPLY_SET);
  value->specifier = m_impl->index;
  // A bytes value (never sent with a subindex) keeps its type and length while the reply is
  // awaited: a large one gets the longer wait. The reply itself replaces the type.
  if (value->type != ueiTypeBytes) value->type = ueiTypeNone;
  err = l->receiveUEI(address, m_impl->command, value->option, m_impl->index, value);
  if (err != aErrNone) return err;
  if (value->specifier & aUEI_ERROR) return value->v.byteVal;
  return aErrNone;
}

aErr EntityClass::callUEI(uint8_t option) {
  // A call is a set of type none: the request carries only its header bytes.
  uei value{};
  value.type = ueiTypeNone;
  return setUEI(option, &value);
}

aErr EntityClass::setTyped(uint8_t option, int subindex, uint32_t type, uint32_t v) {
  uei value{};
  value.type = type;
  // Narrows v into the union member of the type; for example, type short with v 0x12345 stores
  // 0x2345.
  if (type == ueiTypeByte)
    value.v.byteVal = static_cast<uint8_t>(v);
  else if (type == ueiTypeShort)
    value.v.shortVal = static_cast<uint16_t>(v);
  else
    value.v.intVal = v;
  return setRequest(option, subindex, &value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  return setTyped(option, -1, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  return setTyped(option, -1, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  return setTyped(option, -1, ueiTypeInt, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return setTyped(option, subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return setTyped(option, subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return setTyped(option, subindex, ueiTypeInt, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // Null data is accepted only with length 0, which sends an empty bytes value.
  if (length && !data) return aErrParam;
  uei value{};
  value.type = ueiTypeBytes;
  value.v.bytes.buffer = const_cast<uint8_t*>(data);
  value.v.bytes.length = length;
  return setUEI(option, &value);
}

// A get of type none (subindex < 0) or of type byte carrying the subindex. The reply's
// value, widened with zeros and cut to the width of T, is written only when a value came
// (fresh, or stale from a stream).
template <typename T> aErr EntityClass::getTyped(uint8_t option, int subindex, T* out) {
  if (!out) return aErrParam;
  uei value{};
  // A subindex travels as the byte value of a byte-typed request; the filter matches it against
  // data[3] of a subindexed reply.
  if (subindex >= 0) {
    value.type = ueiTypeByte;
    value.v.byteVal = static_cast<uint8_t>(subindex);
  } else {
    value.type = ueiTypeNone;
  }
  const aErr err = getUEI(option, &value);
  // A stale stream value is still written out, and the stale result goes back with it.
  if (err != aErrNone && err != aErrStreamStale) return err;
  uint32_t wide = 0;
  // A reply of type none leaves wide at 0, so *out becomes 0. An int reply of 0x1234 read through
  // getUEI8 gives 0x34.
  switch (value.type) {
  case ueiTypeByte:
    wide = value.v.byteVal;
    break;
  case ueiTypeShort:
    wide = value.v.shortVal;
    break;
  case ueiTypeInt:
    wide = value.v.intVal;
    break;
  default:
    break;
  }
  *out = static_cast<T>(wide);
  return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return getTyped(option, -1, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return getTyped(option, -1, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return getTyped(option, -1, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return getTyped(option, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return getTyped(option, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return getTyped(option, subindex, value);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
  if (!buffer || !length || capacity == 0) return aErrParam;
  Link* l = link();
  if (!l) return aErrResource;
  *length = 0;
  const uint8_t address = m_impl->module->getModuleAddress();
  uei request{};
  request.module = address;
  request.command = m_impl->command;
  request.option = static_cast<uint8_t>(option | aUEI_GET);
  request.specifier = static_cast<uint8_t>(m_impl->index | aUEI_REQUEST);
  // The request itself carries no value; only the reply has the bytes type.
  request.type = ueiTypeNone;
  aErr err = l->sendUEI(request);
  if (err != aErrNone) return err;

  BytesTransfer t{};
  t.header.module = address;
  t.header.command = m_impl->command;
  t.header.option = option;
  t.header.specifier = m_impl->index;
  t.header.type = ueiTypeBytes;
  // Giving the capacity as the bytes length makes receiveUEI wait sLARGE_REPLY_MS instead of the
  // usual time when capacity is above its large-payload limit.
  t.header.v.bytes.length = capacity;
  t.buffer = buffer;
  t.capacity = capacity;
  for (;;) {
    t.more = false;
    err =
        l->receiveUEI(address, m_impl->command, option, m_impl->index, &t.header, sUEIBytesFilter);
    // A taken packet counts as success for receiveUEI, so the filter's verdict in t.err decides
    // the result.
    if (err == aErrNone) err = t.err;
    *length = t.length;
    if (err != aErrNone || !t.more) break;
    // The next chunk must carry the next number, modulo the sequence mask.
    t.sequence = static_cast<uint8_t>((t.sequence + 1) & aUEI_BYTES_SEQUENCE);
  }
  return err;
}

aErr EntityClass::getUEIBytesCheck(size_t* length, size_t size) {
  if (!length || size == 0) return aErrParam;
  // Example: a length of 12 with size 4 becomes 3. A length of 10 gives aErrMemory and leaves
  // *length at 10.
  if (*length % size != 0) return aErrMemory;
  *length /= size;
  return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  if (!value) return aErrParam;
  Link* l = link();
  if (!l) return aErrResource;
  uei reply{};
  reply.module = m_impl->module->getModuleAddress();
  reply.command = m_impl->command;
  reply.option = option;
  reply.specifier = m_impl->index;
  reply.type = ueiTypeNone;
  // No request is sent: the wait takes the next matching UEI that is already queued or arrives
  // within the reply time.
  const aErr err = l->receiveUEI(reply.module, reply.command, option, m_impl->index, &reply);
  if (err != aErrNone) return err;
  if (reply.specifier & aUEI_ERROR) return reply.v.byteVal;
  // Only an int reply is accepted; a byte or short value gives aErrPacket.
  if (reply.type != ueiTypeInt) return aErrPacket;
  *value = reply.v.intVal;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* l = link();
  if (!l) return aErrResource;
  return l->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                   m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable) {
  Link* l = link();
  if (!l) return aErrResource;
  // The wildcard option asks the module to stream every option of this entity.
  return l->enableStream(m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_WILDCARD,
                         m_impl->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* reference) {
  Link* l = link();
  if (!l) return aErrResource;
  return l->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option,
                                   m_impl->index, enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
  Link* l = link();
  if (!l) return aErrResource;
  // The wildcards select every option and subindex of this entity in the Link's stream table.
  return l->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command,
                            Link::STREAM_WILDCARD, m_impl->index, Link::STREAM_WILDCARD, entries,
                            capacity, count);
}

aErr EntityClass::storeCommand(uint8_t option) {
  // The link is checked on this entity, so a missing Link gives aErrResource before the temporary
  // store entity is made.
  if (!link()) return aErrResource;
  EntityClass store;
  store.init(m_impl->module, cmdSTORE, 0);
  // The value names the entity as its command in the high byte and its index in the low byte;
  // command 8 with index 2 sends 0x0802.
  return store.setUEI32(option, (static_cast<uint32_t>(m_impl->command) << 8) | m_impl->index);
}

aErr EntityClass::saveEntityToStore() {
  return storeCommand(sSTORE_SAVE);
}
aErr EntityClass::resetEntityToFactoryDefaults() {
  return storeCommand(sSTORE_FACTORY);
}
aErr EntityClass::loadEntityFromStore() {
  return storeCommand(sSTORE_LOAD);
}

} // namespace Tessarine
} // namespace Merovant
