/// @file
/// EntityClass: one entity of a module (a command byte naming its class and an index) whose
/// option values are read, written and called as UEI exchanges through the module's Link.
#pragma once

#include "device/Link.h"
#include "device/Module.h"

#include <cstddef>
#include <cstdint>

namespace Merovant {
namespace Tessarine {

/**
 * One entity of a module: an entity class (the command byte, 3 for the system entity, 8 for
 * I2C) and an index, bound to a Module. Its options are read (get), written (set) and called
 * (a set without a value) as UEI exchanges through the module's Link, one request and its
 * reply at a time; every reply is awaited at most 1000 ms.
 *
 * Results common to every exchange: aErrResource before init() or while the module has no
 * Link; aErrConnection while the link is down; aErrPacket for an invalid module address
 * (0 or odd); aErrTimeout when no reply comes in time; an error reply from the module gives
 * the module's own code.
 *
 * The object points to its Module without owning it and keeps no connection state of its
 * own. Thread: like the Module, one thread at a time.
 */
class EntityClass {
public:
  /** An entity bound to nothing yet: every exchange gives aErrResource until init(). */
  EntityClass();
  /** Releases the entity; the Module is left alone. */
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  /**
   * Binds the entity to a module.
   * @param module the module; not owned, must outlive the entity (null unbinds).
   * @param command the entity class, data byte 0 of every request.
   * @param index the entity index, 0 to 31.
   */
  void init(Module* module, uint8_t command, uint8_t index);
  /** @return the entity index given to init(). */
  uint8_t getIndex() const;

  /**
   * Sends a raw command packet to the entity's module (Link::sendPacket()).
   * @param command data byte 0.
   * @param length bytes of `data`, at most 27.
   * @param data the data bytes after the command.
   * @return aErrNone when the packet was written or queued; aErrParam for a length above 27
   *         or null data with a length; the refusal of the link (see Link::sendPacket()).
   */
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  /**
   * Awaits the first packet from the link whose data begins with `prefix`
   * (Link::receivePacket()).
   * @param prefix the bytes the reply's data starts with.
   * @param length the prefix length in; the reply's data length out.
   * @param buffer receives the reply's data; holds 28 bytes.
   * @return aErrNone, aErrTimeout after 1000 ms, aErrParam for null arguments.
   */
  aErr receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* buffer);

  /**
   * Reads an option. A streamed value in the Link's cache is given without asking the module
   * (aErrNone when it is fresh, aErrStreamStale when it was read before).
   * @param option the option number, without flags.
   * @param value a subindex as its byte value when its type is ueiTypeByte; the reply out
   *        (type none, byte, short or int by the reply's length).
   * @return aErrNone, aErrStreamStale, aErrParam for null, or the common results above.
   */
  aErr getUEI(uint8_t option, uei* value);
  /**
   * Writes an option with the value and type held in `value` (none, byte, short, int or
   * bytes) and awaits the module's confirmation.
   * @param option the option number, without flags.
   * @param value the value; module, command, option and specifier are filled in.
   * @return aErrNone, aErrParam for null, or the common results above.
   */
  aErr setUEI(uint8_t option, uei* value);
  /**
   * Writes an option at a subindex (types none, byte, short and int).
   * @param option the option number, without flags.
   * @param subindex the subindex, sent before the value.
   * @param value the value.
   * @return as setUEI().
   */
  aErr setUEI(uint8_t option, uint8_t subindex, uei* value);
  /**
   * Calls an option: a set without a value.
   * @param option the option number.
   * @return as setUEI().
   */
  aErr callUEI(uint8_t option);

  /** @name Typed writes
   * @{ */
  /** Writes `value` (8, 16 or 32 bits, at a subindex where one is given) to `option`;
   * results as setUEI(). */
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  /** @} */
  /**
   * Writes a bytes value, sent in chunks of 24 bytes.
   * @param option the option number.
   * @param data the bytes (may be null when `length` is 0).
   * @param length the number of bytes.
   * @return as setUEI().
   */
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

  /** @name Typed reads
   * @{ */
  /** Reads `option` (at a subindex where one is given) into `*value`, widened with zeros
   * from a shorter reply and cut to 8 or 16 bits where the type is narrower. The value is
   * stored with aErrNone and with aErrStreamStale; a null `value` gives aErrParam; other
   * results as getUEI(). */
  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  /** @} */
  /**
   * Reads a bytes value, received in chunks.
   * @param option the option number.
   * @param buffer receives the bytes.
   * @param capacity bytes `buffer` holds; not 0.
   * @param length receives the number of bytes read (also on aErrMemory: what fitted).
   * @return aErrNone; aErrParam for null arguments or capacity 0; aErrMemory when the value
   *         does not fit; aErrTimeout when a chunk is missing; or the common results above.
   */
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);
  /**
   * Turns a length in bytes into a count of `size`-byte elements.
   * @param length the length in; the count out.
   * @param size the element size.
   * @return aErrNone; aErrParam for null; aErrMemory when the length is not a multiple of
   *         the size.
   */
  aErr getUEIBytesCheck(size_t* length, size_t size);

  /**
   * Waits up to 1000 ms for a UEI of this entity and option without asking for it (a value
   * the module sends by itself).
   * @param option the option number.
   * @param value receives the 32-bit value.
   * @param reserved has no effect.
   * @return aErrNone, aErrParam for null, aErrTimeout, or the module's error code.
   */
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t reserved = 0);
  /**
   * Throws away queued replies for this entity and option (late replies to an earlier
   * request).
   * @param option the option number.
   * @return aErrNone, or aErrResource / aErrConnection as above.
   */
  aErr drainUEI(uint8_t option);

  /**
   * Has the module stream every option of this entity, or stop (Link::enableStream()).
   * @param enable true to start, false to stop.
   * @return as Link::registerStreamCallback().
   */
  aErr setStreamEnabled(bool enable);
  /**
   * Registers (or removes) a callback for the streamed samples of one option of this entity
   * (Link::registerStreamCallback()); the callback runs on the Link's worker thread.
   * @param option the option number, or 0xFF for every option.
   * @param enable true to register and start the stream, false to remove and stop it.
   * @param callback called for each sample; may be empty to only fill the value cache.
   * @param reference handed to the callback.
   * @return as Link::registerStreamCallback().
   */
  aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                              void* reference);
  /**
   * The cached stream values of this entity (Link::getStreamStatus()).
   * @param entries receives up to `capacity` entries.
   * @param capacity entries `entries` holds.
   * @param count receives the number of entries written.
   * @return as Link::getStreamStatus().
   */
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

  /** Has the module save this entity's settings to its store; results as setUEI(). */
  aErr saveEntityToStore();
  /** Has the module return this entity to its factory settings; results as setUEI(). */
  aErr resetEntityToFactoryDefaults();
  /** Has the module load this entity's settings from its store; results as setUEI(). */
  aErr loadEntityFromStore();

  struct impl; ///< The private record (module, command, index).

protected:
  /** @return the module given to init(), or null. */
  Module* module() const;
  /** @return the module's Link, or null before init() or when it has none. */
  Link* link() const;

private:
  template <typename T> aErr getTyped(uint8_t option, int subindex, T* value);
  aErr setTyped(uint8_t option, int subindex, uint32_t type, uint32_t value);
  aErr setRequest(uint8_t option, int subindex, uei* value);
  aErr storeCommand(uint8_t option);

  impl* m_impl;
};

} // namespace Tessarine
} // namespace Merovant
