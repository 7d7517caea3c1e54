// The system entity: one line per option.
#include "device/autoGen_SystemClass_CPP.h"

namespace Merovant {
namespace Tessarine {

// Binds to the system entity's command at the given index; every accessor below sends one option
// of that entity through the EntityClass UEI helpers.
void SystemClass::init(Module* module, uint8_t index) {
  EntityClass::init(module, COMMAND, index);
}
aErr SystemClass::getModule(uint8_t* value) {
  return getUEI8(OPTION_MODULE, value);
}
aErr SystemClass::getRouter(uint8_t* value) {
  return getUEI8(OPTION_ROUTER, value);
}
aErr SystemClass::setRouter(uint8_t value) {
  return setUEI8(OPTION_ROUTER, value);
}
aErr SystemClass::getHBInterval(uint8_t* value) {
  return getUEI8(OPTION_HB_INTERVAL, value);
}
aErr SystemClass::setHBInterval(uint8_t value) {
  return setUEI8(OPTION_HB_INTERVAL, value);
}
aErr SystemClass::getLED(uint8_t* value) {
  return getUEI8(OPTION_LED, value);
}
aErr SystemClass::setLED(uint8_t value) {
  return setUEI8(OPTION_LED, value);
}
aErr SystemClass::getBootSlot(uint8_t* value) {
  return getUEI8(OPTION_BOOT_SLOT, value);
}
aErr SystemClass::setBootSlot(uint8_t value) {
  return setUEI8(OPTION_BOOT_SLOT, value);
}
aErr SystemClass::getVersion(uint32_t* value) {
  return getUEI32(OPTION_VERSION, value);
}
aErr SystemClass::getModel(uint8_t* value) {
  return getUEI8(OPTION_MODEL, value);
}
aErr SystemClass::getSerialNumber(uint32_t* value) {
  return getUEI32(OPTION_SERIAL_NUMBER, value);
}
// save, reset, logEvents and resetDeviceToFactoryDefaults send their option with no value through
// callUEI.
aErr SystemClass::save() {
  return callUEI(OPTION_SAVE);
}
aErr SystemClass::reset() {
  return callUEI(OPTION_RESET);
}
aErr SystemClass::getInputVoltage(uint32_t* value) {
  return getUEI32(OPTION_INPUT_VOLTAGE, value);
}
aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
  return getUEI8(OPTION_MODULE_HARDWARE_OFFSET, value);
}
aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
  return getUEI8(OPTION_MODULE_BASE_ADDRESS, value);
}
aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
  return getUEI8(OPTION_MODULE_SOFTWARE_OFFSET, value);
}
aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
  return setUEI8(OPTION_MODULE_SOFTWARE_OFFSET, value);
}
aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
  return getUEI8(OPTION_ROUTER_ADDRESS_SETTING, value);
}
// routeToMe has no getter; it sends its value as an 8-bit set on its own option.
aErr SystemClass::routeToMe(uint8_t value) {
  return setUEI8(OPTION_ROUTE_TO_ME, value);
}
aErr SystemClass::getInputCurrent(uint32_t* value) {
  return getUEI32(OPTION_INPUT_CURRENT, value);
}
aErr SystemClass::getUptime(uint32_t* value) {
  return getUEI32(OPTION_UPTIME, value);
}
// The temperature and unregulated readings are read as 32-bit UEIs and reinterpreted as signed by
// getSigned.
aErr SystemClass::getMaximumTemperature(int32_t* value) {
  return getSigned(OPTION_MAXIMUM_TEMPERATURE, value);
}
aErr SystemClass::logEvents() {
  return callUEI(OPTION_LOG_EVENTS);
}
aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
  return getSigned(OPTION_UNREGULATED_VOLTAGE, value);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
  return getSigned(OPTION_UNREGULATED_CURRENT, value);
}
aErr SystemClass::getTemperature(int32_t* value) {
  return getSigned(OPTION_TEMPERATURE, value);
}
aErr SystemClass::getMinimumTemperature(int32_t* value) {
  return getSigned(OPTION_MINIMUM_TEMPERATURE, value);
}
aErr SystemClass::getInputPowerSource(uint8_t* value) {
  return getUEI8(OPTION_INPUT_POWER_SOURCE, value);
}
aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
  return getUEI8(OPTION_INPUT_POWER_BEHAVIOR, value);
}
aErr SystemClass::setInputPowerBehavior(uint8_t value) {
  return setUEI8(OPTION_INPUT_POWER_BEHAVIOR, value);
}
// capacity counts 32-bit words and is scaled to bytes, so room for 3 words is passed as 12 bytes
// with element size 4; the words receive the bytes in the order they arrive.
aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  return getElements(OPTION_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<uint8_t*>(words),
                     capacity * 4, 4, count);
}
// count words become count * 4 bytes, sent as they lie in memory.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  return setUEIBytes(OPTION_INPUT_POWER_BEHAVIOR_CONFIG, reinterpret_cast<const uint8_t*>(words),
                     count * 4);
}
// The name is read with element size 1, so capacity and *length are in bytes.
aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
  return getElements(OPTION_NAME, buffer, capacity, 1, length);
}
aErr SystemClass::setName(const uint8_t* name, size_t length) {
  return setUEIBytes(OPTION_NAME, name, length);
}
aErr SystemClass::getPowerLimit(uint32_t* value) {
  return getUEI32(OPTION_POWER_LIMIT, value);
}
aErr SystemClass::getPowerLimitMax(uint32_t* value) {
  return getUEI32(OPTION_POWER_LIMIT_MAX, value);
}
aErr SystemClass::setPowerLimitMax(uint32_t value) {
  return setUEI32(OPTION_POWER_LIMIT_MAX, value);
}
aErr SystemClass::getPowerLimitState(uint32_t* value) {
  return getUEI32(OPTION_POWER_LIMIT_STATE, value);
}
aErr SystemClass::resetDeviceToFactoryDefaults() {
  return callUEI(OPTION_RESET_DEVICE_TO_FACTORY_DEFAULTS);
}
aErr SystemClass::getLinkInterface(uint8_t* value) {
  return getUEI8(OPTION_LINK_INTERFACE, value);
}
aErr SystemClass::setLinkInterface(uint8_t value) {
  return setUEI8(OPTION_LINK_INTERFACE, value);
}
aErr SystemClass::getHardwareVersion(uint32_t* value) {
  return getUEI32(OPTION_HARDWARE_VERSION, value);
}
aErr SystemClass::getErrors(uint32_t* value) {
  return getUEI32(OPTION_ERRORS, value);
}
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
  return getUEI8(OPTION_LED_MAX_BRIGHTNESS, value);
}
aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
  return setUEI8(OPTION_LED_MAX_BRIGHTNESS, value);
}
// This reads the build as a 32-bit UEI of the system entity, whereas Module::getBuild uses the
// module information query.
aErr SystemClass::getBuild(uint32_t* value) {
  return getUEI32(OPTION_BUILD, value);
}
aErr SystemClass::getProtocolFeatures(uint32_t* value) {
  return getUEI32(OPTION_PROTOCOL_FEATURES, value);
}

// A value from a stale stream (aErrStreamStale) is still written out along with its code; on any
// other error *value stays as it was. The bit pattern is kept, so 0xFFFFFFFF becomes -1.
aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  if (!value) return aErrParam;
  uint32_t raw = 0;
  const aErr err = getUEI32(option, &raw);
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return err;
}

// The byte length from getUEIBytes goes through getUEIBytesCheck with the element size; *count is
// written only when both succeed, and otherwise keeps its old value.
aErr SystemClass::getElements(uint8_t option, uint8_t* buffer, size_t capacity, size_t size,
                              size_t* count) {
  // count is checked before anything is sent, so a null count leaves the buffer untouched.
  if (!count) return aErrParam;
  size_t length = 0;
  aErr err = getUEIBytes(option, buffer, capacity, &length);
  if (err == aErrNone) err = getUEIBytesCheck(&length, size);
  if (err == aErrNone) *count = length;
  return err;
}

} // namespace Tessarine
} // namespace Merovant
