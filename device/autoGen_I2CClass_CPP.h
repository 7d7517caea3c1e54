// I2CClass: an I2C bus of a module (command 8), driven with raw command packets: reads,
// writes and the pull-up switch, each answered with a status byte.
#pragma once

#include "device/Entity.h"

#include <cstdint>

namespace Merovant {
namespace Tessarine {

class I2CClass : public EntityClass {
public:
  static constexpr uint8_t COMMAND = 8;
  static constexpr uint8_t MAX_TRANSFER = 23; // bytes in one read or write
  static constexpr uint8_t MAX_SPEED = 3;

  using EntityClass::init;
  void init(Module* module, uint8_t index);

  // `address` is the 8-bit bus address (the 7-bit address shifted left by one). A read
  // fills at most `length` bytes of `buffer`.
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool enable);
  aErr setSpeed(uint8_t speed);
  aErr getSpeed(uint8_t* speed) const;

private:
  aErr exchange(const uint8_t* request, uint8_t requestLength, uint8_t prefixLength, uint8_t* reply,
                uint8_t* replyLength);

  uint8_t m_speed = 0;
};

} // namespace Tessarine
} // namespace Merovant
