/// @file
/// SystemClass: the system entity (command 3) of a module. Each accessor is one option of
/// the entity; the table of options and their value types is below.
/// Every accessor is a one-line call of the option it names.
#pragma once

#include "device/Entity.h"

#include <cstddef>
#include <cstdint>

namespace Merovant {
namespace Tessarine {

/**
 * The system entity of a module: its address, model, serial number, firmware version and
 * build, name, power and temperature readings, and restart and save calls.
 *
 * Every accessor is one UEI exchange through EntityClass (getUEI8() and the like) and gives
 * what they give: aErrNone; aErrParam for a null output; aErrResource before init() or when
 * the module has no Link; aErrConnection when the link is down; aErrTimeout when no reply
 * comes within 1000 ms; the module's own error code for an error reply; aErrStreamStale, with
 * the value, for a streamed value already read once (see Link::registerStreamCallback()).
 * Getters store their value only with aErrNone or aErrStreamStale.
 *
 * Thread: one thread at a time per module; an entity object is cheap and is best made on the
 * stack of the thread that uses it, and must not outlive its Module.
 */
class SystemClass : public EntityClass {
public:
  static constexpr uint8_t COMMAND = 3; ///< The command byte of the system entity class.
  // Option numbers of the system entity, one per accessor of the same name (OPTION_MODULE is
  // read by getModule(), and so on), for EntityClass calls and stream registrations.
  static constexpr uint8_t OPTION_MODULE = 1;                            ///< Option 1.
  static constexpr uint8_t OPTION_ROUTER = 2;                            ///< Option 2.
  static constexpr uint8_t OPTION_HB_INTERVAL = 3;                       ///< Option 3.
  static constexpr uint8_t OPTION_LED = 4;                               ///< Option 4.
  static constexpr uint8_t OPTION_BOOT_SLOT = 6;                         ///< Option 6.
  static constexpr uint8_t OPTION_VERSION = 7;                           ///< Option 7.
  static constexpr uint8_t OPTION_MODEL = 8;                             ///< Option 8.
  static constexpr uint8_t OPTION_SERIAL_NUMBER = 9;                     ///< Option 9.
  static constexpr uint8_t OPTION_SAVE = 10;                             ///< Option 10.
  static constexpr uint8_t OPTION_RESET = 11;                            ///< Option 11.
  static constexpr uint8_t OPTION_INPUT_VOLTAGE = 12;                    ///< Option 12.
  static constexpr uint8_t OPTION_MODULE_HARDWARE_OFFSET = 13;           ///< Option 13.
  static constexpr uint8_t OPTION_MODULE_BASE_ADDRESS = 14;              ///< Option 14.
  static constexpr uint8_t OPTION_MODULE_SOFTWARE_OFFSET = 15;           ///< Option 15.
  static constexpr uint8_t OPTION_ROUTER_ADDRESS_SETTING = 16;           ///< Option 16.
  static constexpr uint8_t OPTION_ROUTE_TO_ME = 20;                      ///< Option 20.
  static constexpr uint8_t OPTION_INPUT_CURRENT = 21;                    ///< Option 21.
  static constexpr uint8_t OPTION_UPTIME = 22;                           ///< Option 22.
  static constexpr uint8_t OPTION_MAXIMUM_TEMPERATURE = 23;              ///< Option 23.
  static constexpr uint8_t OPTION_LOG_EVENTS = 24;                       ///< Option 24.
  static constexpr uint8_t OPTION_UNREGULATED_VOLTAGE = 25;              ///< Option 25.
  static constexpr uint8_t OPTION_UNREGULATED_CURRENT = 26;              ///< Option 26.
  static constexpr uint8_t OPTION_TEMPERATURE = 27;                      ///< Option 27.
  static constexpr uint8_t OPTION_MINIMUM_TEMPERATURE = 28;              ///< Option 28.
  static constexpr uint8_t OPTION_INPUT_POWER_SOURCE = 29;               ///< Option 29.
  static constexpr uint8_t OPTION_INPUT_POWER_BEHAVIOR = 30;             ///< Option 30.
  static constexpr uint8_t OPTION_INPUT_POWER_BEHAVIOR_CONFIG = 31;      ///< Option 31.
  static constexpr uint8_t OPTION_NAME = 32;                             ///< Option 32.
  static constexpr uint8_t OPTION_POWER_LIMIT = 33;                      ///< Option 33.
  static constexpr uint8_t OPTION_POWER_LIMIT_MAX = 34;                  ///< Option 34.
  static constexpr uint8_t OPTION_POWER_LIMIT_STATE = 35;                ///< Option 35.
  static constexpr uint8_t OPTION_RESET_DEVICE_TO_FACTORY_DEFAULTS = 37; ///< Option 37.
  static constexpr uint8_t OPTION_LINK_INTERFACE = 38;                   ///< Option 38.
  static constexpr uint8_t OPTION_HARDWARE_VERSION = 40;                 ///< Option 40.
  static constexpr uint8_t OPTION_ERRORS = 41;                           ///< Option 41.
  static constexpr uint8_t OPTION_LED_MAX_BRIGHTNESS = 42;               ///< Option 42.
  static constexpr uint8_t OPTION_BUILD = 43;                            ///< Option 43.
  static constexpr uint8_t OPTION_PROTOCOL_FEATURES = 45;                ///< Option 45.

  using EntityClass::init;
  /**
   * Binds the object to system entity `index` (normally 0) of `module`.
   * @param module the module; not owned, must outlive this object.
   * @param index the entity index, 0 to 31.
   */
  void init(Module* module, uint8_t index);

  /// Reads option 1, the module address (byte).
  aErr getModule(uint8_t* value);
  /// Reads option 2, the address of the router the module routes through (byte).
  aErr getRouter(uint8_t* value);
  /// Sets option 2, the router address (byte).
  aErr setRouter(uint8_t value);
  /// Reads option 3, the heartbeat interval (byte).
  aErr getHBInterval(uint8_t* value);
  /// Sets option 3, the heartbeat interval (byte).
  aErr setHBInterval(uint8_t value);
  /// Reads option 4, the LED state (byte).
  aErr getLED(uint8_t* value);
  /// Sets option 4, the LED state (byte).
  aErr setLED(uint8_t value);
  /// Reads option 6, the store slot the module boots from (byte).
  aErr getBootSlot(uint8_t* value);
  /// Sets option 6, the boot slot (byte).
  aErr setBootSlot(uint8_t value);
  /// Reads option 7, the packed firmware version (see aVersion_ParseMajor()).
  aErr getVersion(uint32_t* value);
  /// Reads option 8, the model number (byte; aDefs_GetModelName() names it).
  aErr getModel(uint8_t* value);
  /// Reads option 9, the serial number.
  aErr getSerialNumber(uint32_t* value);
  /// Calls option 10: the module saves its system settings.
  aErr save();
  /// Calls option 11: the module restarts; its link drops.
  aErr reset();
  /// Reads option 12, the input voltage.
  aErr getInputVoltage(uint32_t* value);
  /// Reads option 13, the hardware address offset (byte).
  aErr getModuleHardwareOffset(uint8_t* value);
  /// Reads option 14, the base module address (byte).
  aErr getModuleBaseAddress(uint8_t* value);
  /// Reads option 15, the software address offset (byte).
  aErr getModuleSoftwareOffset(uint8_t* value);
  /// Sets option 15, the software address offset (byte).
  aErr setModuleSoftwareOffset(uint8_t value);
  /// Reads option 16, the router address setting (byte).
  aErr getRouterAddressSetting(uint8_t* value);
  /// Sets option 20: the module routes to the module at address `value`.
  aErr routeToMe(uint8_t value);
  /// Reads option 21, the input current.
  aErr getInputCurrent(uint32_t* value);
  /// Reads option 22, the uptime.
  aErr getUptime(uint32_t* value);
  /// Reads option 23, the highest temperature seen (signed).
  aErr getMaximumTemperature(int32_t* value);
  /// Calls option 24: the module logs its events.
  aErr logEvents();
  /// Reads option 25, the unregulated voltage (signed).
  aErr getUnregulatedVoltage(int32_t* value);
  /// Reads option 26, the unregulated current (signed).
  aErr getUnregulatedCurrent(int32_t* value);
  /// Reads option 27, the temperature (signed); a streamed value comes from the cache.
  aErr getTemperature(int32_t* value);
  /// Reads option 28, the lowest temperature seen (signed).
  aErr getMinimumTemperature(int32_t* value);
  /// Reads option 29, the input power source (byte).
  aErr getInputPowerSource(uint8_t* value);
  /// Reads option 30, the input power behaviour (byte).
  aErr getInputPowerBehavior(uint8_t* value);
  /// Sets option 30, the input power behaviour (byte).
  aErr setInputPowerBehavior(uint8_t value);
  /// Reads option 31, the input power behaviour configuration, as 32-bit words in wire byte
  /// order; `capacity` and `*count` count words. aErrMemory when it does not fit or the module
  /// sent a length that is not a whole number of words.
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  /// Sets option 31 from `count` 32-bit words in wire byte order.
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  /// Reads option 32, the module name, into `buffer` (`*length` in bytes); aErrMemory when it does
  /// not fit in `capacity`.
  aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
  /// Sets option 32, the module name (`length` bytes, no terminator needed).
  aErr setName(const uint8_t* name, size_t length);
  /// Reads option 33, the power limit.
  aErr getPowerLimit(uint32_t* value);
  /// Reads option 34, the maximum power limit.
  aErr getPowerLimitMax(uint32_t* value);
  /// Sets option 34, the maximum power limit.
  aErr setPowerLimitMax(uint32_t value);
  /// Reads option 35, the power limit state.
  aErr getPowerLimitState(uint32_t* value);
  /// Calls option 37: the module returns to its factory settings.
  aErr resetDeviceToFactoryDefaults();
  /// Reads option 38, the link interface (byte).
  aErr getLinkInterface(uint8_t* value);
  /// Sets option 38, the link interface (byte).
  aErr setLinkInterface(uint8_t value);
  /// Reads option 40, the hardware version.
  aErr getHardwareVersion(uint32_t* value);
  /// Reads option 41, the error flags.
  aErr getErrors(uint32_t* value);
  /// Reads option 42, the maximum LED brightness (byte).
  aErr getLEDMaxBrightness(uint8_t* value);
  /// Sets option 42, the maximum LED brightness (byte).
  aErr setLEDMaxBrightness(uint8_t value);
  /// Reads option 43, the firmware build number.
  aErr getBuild(uint32_t* value);
  /// Reads option 45, the protocol features; bit 31 is set when the module takes pooled packets.
  aErr getProtocolFeatures(uint32_t* value);

private:
  aErr getSigned(uint8_t option, int32_t* value);
  aErr getElements(uint8_t option, uint8_t* buffer, size_t capacity, size_t size, size_t* count);
};

} // namespace Tessarine
} // namespace Merovant
