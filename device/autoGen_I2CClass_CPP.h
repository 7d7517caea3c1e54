/// @file
/// I2CClass: an I2C bus of a module (command 8), driven with raw command packets: reads,
/// writes and the pull-up switch, each answered with a status byte.
#pragma once

#include "device/Entity.h"

#include <cstdint>

namespace Merovant {
namespace Tessarine {

/**
 * An I2C bus of a module (command 8). Transfers are raw command packets, each answered with
 * a status byte; a status with bit 7 set gives the module's code in its bits 0-6. Results
 * besides: aErrResource before init(), aErrConnection while the link is down, aErrTimeout
 * when no reply comes within 1000 ms, aErrPacket for a reply of 4 data bytes or fewer.
 *
 * Threads: one thread at a time, like its Module.
 */
class I2CClass : public EntityClass {
public:
  static constexpr uint8_t COMMAND = 8;       ///< The command byte of the I2C class.
  static constexpr uint8_t MAX_TRANSFER = 23; ///< bytes in one read or write
  static constexpr uint8_t MAX_SPEED = 3;     ///< the highest speed setting

  using EntityClass::init;
  /**
   * Binds the object to I2C bus `index` of `module`.
   * @param module the module; not owned, must outlive this object.
   * @param index the bus index.
   */
  void init(Module* module, uint8_t index);

  /**
   * Reads from a device on the bus.
   * @param address the 8-bit bus address (the 7-bit address shifted left by one).
   * @param length bytes to read, at most MAX_TRANSFER.
   * @param buffer receives at most `length` bytes.
   * @return aErrNone; aErrSize for a length above MAX_TRANSFER (nothing is sent); the
   *         module's code from the status byte; or the results above.
   */
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  /**
   * Writes to a device on the bus.
   * @param address the 8-bit bus address.
   * @param length bytes of `data`, at most MAX_TRANSFER.
   * @param data the bytes.
   * @return as read().
   */
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  /**
   * Switches the bus pull-up resistors.
   * @param enable true to switch them on.
   * @return aErrNone, the module's code, or the results above.
   */
  aErr setPullup(bool enable);
  /**
   * Sets the speed sent with every later transfer; nothing is sent now.
   * @param speed 0 to MAX_SPEED.
   * @return aErrNone; aErrParam above MAX_SPEED (the old speed stays).
   */
  aErr setSpeed(uint8_t speed);
  /**
   * @param speed receives the speed setting.
   * @return aErrNone; aErrParam for null.
   */
  aErr getSpeed(uint8_t* speed) const;

private:
  aErr exchange(const uint8_t* request, uint8_t requestLength, uint8_t prefixLength, uint8_t* reply,
                uint8_t* replyLength);

  uint8_t m_speed = 0;
};

} // namespace Tessarine
} // namespace Merovant
