// EntityClass: one entity of a module (a command byte naming its class and an index) whose
// option values are read, written and called as UEI exchanges through the module's Link.
#pragma once

#include "device/Link.h"
#include "device/Module.h"

#include <cstddef>
#include <cstdint>

namespace Merovant {
namespace Tessarine {

class EntityClass {
public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw command packets to and from the entity's module.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* buffer);

  // UEI values.
  aErr getUEI(uint8_t option, uei* value);
  aErr setUEI(uint8_t option, uei* value);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* value);
  aErr callUEI(uint8_t option);

  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  // A bytes value, received in chunks; aErrMemory when it does not fit in `capacity`.
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);
  // Turns a length in bytes into a count of `size`-byte elements.
  aErr getUEIBytesCheck(size_t* length, size_t size);

  // Waits up to 1000 ms for a UEI of this entity and option without asking for it. The last
  // argument is reserved and has no effect.
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t reserved = 0);
  aErr drainUEI(uint8_t option);

  // Streams.
  aErr setStreamEnabled(bool enable);
  aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                              void* reference);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

  // Stored settings of this entity.
  aErr saveEntityToStore();
  aErr resetEntityToFactoryDefaults();
  aErr loadEntityFromStore();

  struct impl;

protected:
  Module* module() const;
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
