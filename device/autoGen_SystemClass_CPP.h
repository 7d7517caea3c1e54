// SystemClass: the system entity (command 3) of a module. Each accessor is one option of
// the entity; the table of options and their value types is below.
// Every accessor is a one-line call of the option it names.
#pragma once

#include "device/Entity.h"

#include <cstddef>
#include <cstdint>

namespace Merovant {
namespace Tessarine {

class SystemClass : public EntityClass {
public:
  static constexpr uint8_t COMMAND = 3;
  // Options of the system entity.
  static constexpr uint8_t OPTION_MODULE = 1;
  static constexpr uint8_t OPTION_ROUTER = 2;
  static constexpr uint8_t OPTION_HB_INTERVAL = 3;
  static constexpr uint8_t OPTION_LED = 4;
  static constexpr uint8_t OPTION_BOOT_SLOT = 6;
  static constexpr uint8_t OPTION_VERSION = 7;
  static constexpr uint8_t OPTION_MODEL = 8;
  static constexpr uint8_t OPTION_SERIAL_NUMBER = 9;
  static constexpr uint8_t OPTION_SAVE = 10;
  static constexpr uint8_t OPTION_RESET = 11;
  static constexpr uint8_t OPTION_INPUT_VOLTAGE = 12;
  static constexpr uint8_t OPTION_MODULE_HARDWARE_OFFSET = 13;
  static constexpr uint8_t OPTION_MODULE_BASE_ADDRESS = 14;
  static constexpr uint8_t OPTION_MODULE_SOFTWARE_OFFSET = 15;
  static constexpr uint8_t OPTION_ROUTER_ADDRESS_SETTING = 16;
  static constexpr uint8_t OPTION_ROUTE_TO_ME = 20;
  static constexpr uint8_t OPTION_INPUT_CURRENT = 21;
  static constexpr uint8_t OPTION_UPTIME = 22;
  static constexpr uint8_t OPTION_MAXIMUM_TEMPERATURE = 23;
  static constexpr uint8_t OPTION_LOG_EVENTS = 24;
  static constexpr uint8_t OPTION_UNREGULATED_VOLTAGE = 25;
  static constexpr uint8_t OPTION_UNREGULATED_CURRENT = 26;
  static constexpr uint8_t OPTION_TEMPERATURE = 27;
  static constexpr uint8_t OPTION_MINIMUM_TEMPERATURE = 28;
  static constexpr uint8_t OPTION_INPUT_POWER_SOURCE = 29;
  static constexpr uint8_t OPTION_INPUT_POWER_BEHAVIOR = 30;
  static constexpr uint8_t OPTION_INPUT_POWER_BEHAVIOR_CONFIG = 31;
  static constexpr uint8_t OPTION_NAME = 32;
  static constexpr uint8_t OPTION_POWER_LIMIT = 33;
  static constexpr uint8_t OPTION_POWER_LIMIT_MAX = 34;
  static constexpr uint8_t OPTION_POWER_LIMIT_STATE = 35;
  static constexpr uint8_t OPTION_RESET_DEVICE_TO_FACTORY_DEFAULTS = 37;
  static constexpr uint8_t OPTION_LINK_INTERFACE = 38;
  static constexpr uint8_t OPTION_HARDWARE_VERSION = 40;
  static constexpr uint8_t OPTION_ERRORS = 41;
  static constexpr uint8_t OPTION_LED_MAX_BRIGHTNESS = 42;
  static constexpr uint8_t OPTION_BUILD = 43;
  static constexpr uint8_t OPTION_PROTOCOL_FEATURES = 45;

  using EntityClass::init;
  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* value);
  aErr getRouter(uint8_t* value);
  aErr setRouter(uint8_t value);
  aErr getHBInterval(uint8_t* value);
  aErr setHBInterval(uint8_t value);
  aErr getLED(uint8_t* value);
  aErr setLED(uint8_t value);
  aErr getBootSlot(uint8_t* value);
  aErr setBootSlot(uint8_t value);
  aErr getVersion(uint32_t* value);
  aErr getModel(uint8_t* value);
  aErr getSerialNumber(uint32_t* value);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* value);
  aErr getModuleHardwareOffset(uint8_t* value);
  aErr getModuleBaseAddress(uint8_t* value);
  aErr getModuleSoftwareOffset(uint8_t* value);
  aErr setModuleSoftwareOffset(uint8_t value);
  aErr getRouterAddressSetting(uint8_t* value);
  aErr routeToMe(uint8_t value);
  aErr getInputCurrent(uint32_t* value);
  aErr getUptime(uint32_t* value);
  aErr getMaximumTemperature(int32_t* value);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr getInputPowerSource(uint8_t* value);
  aErr getInputPowerBehavior(uint8_t* value);
  aErr setInputPowerBehavior(uint8_t value);
  // Words in wire byte order; counts in words.
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
  aErr setName(const uint8_t* name, size_t length);
  aErr getPowerLimit(uint32_t* value);
  aErr getPowerLimitMax(uint32_t* value);
  aErr setPowerLimitMax(uint32_t value);
  aErr getPowerLimitState(uint32_t* value);
  aErr resetDeviceToFactoryDefaults();
  aErr getLinkInterface(uint8_t* value);
  aErr setLinkInterface(uint8_t value);
  aErr getHardwareVersion(uint32_t* value);
  aErr getErrors(uint32_t* value);
  aErr getLEDMaxBrightness(uint8_t* value);
  aErr setLEDMaxBrightness(uint8_t value);
  aErr getBuild(uint32_t* value);
  aErr getProtocolFeatures(uint32_t* value);

private:
  aErr getSigned(uint8_t option, int32_t* value);
  aErr getElements(uint8_t option, uint8_t* buffer, size_t capacity, size_t size, size_t* count);
};

} // namespace Tessarine
} // namespace Merovant
