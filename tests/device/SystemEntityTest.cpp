// The system entity against the simulated module: every option's get and set, error
// replies, replies that cannot be decoded, chunked bytes values and stored settings.
#include "device/autoGen_SystemClass_CPP.h"
#include "tests/device/DeviceSupport.h"

#include <cstring>
#include <string>

namespace devicetest {
namespace {

using Merovant::Tessarine::SystemClass;
using simmodule::Persona;

class SystemEntity : public SimFixture {
protected:
  void SetUp() override {
    SimFixture::SetUp();
    // Binding to entity index 0 matters: the module answers index 1 with kInvalidEntity, as
    // ModuleErrorRepliesGiveTheModulesCode shows.
    system.init(module.get(), 0);
  }
  SystemClass system;
};

// Reads an option through its accessor into 32 bits.
using Getter = std::function<aErr(SystemClass&, uint32_t*)>;
using Setter = std::function<aErr(SystemClass&, uint32_t)>;

// Lets one table drive accessors of every integer width: the value is read into a zero-initialised
// T and widened to 32 bits, so a signed T keeps its bit pattern, e.g. int32_t -4500 arrives as
// 0xFFFFEE6C.
template <typename T> Getter get(aErr (SystemClass::*f)(T*)) {
  return [f](SystemClass& s, uint32_t* out) {
    T v{};
    const aErr err = (s.*f)(&v);
    *out = static_cast<uint32_t>(v);
    return err;
  };
}
// Narrows the table's 32-bit newValue to the setter's own parameter type; the later comparison
// with the persona expects the value to survive that narrowing, as 0x01020304 must for the power
// limit.
template <typename T> Setter set(aErr (SystemClass::*f)(T)) {
  return [f](SystemClass& s, uint32_t v) { return (s.*f)(static_cast<T>(v)); };
}

// One row per option number; an empty getter or setter skips that half of the check, so read-only
// options have no setter and routeToMe has no getter.
struct OptionCase {
  const char* name;
  uint8_t option;
  Getter getter; // may be empty
  Setter setter; // may be empty
  // Written through the setter, then expected both in the persona and back through the getter;
  // unused when the setter is empty, hence 0 in those rows.
  uint32_t newValue;
};

// For each option, the getter must return what the persona holds before any change, and the setter
// must change the persona itself and be read back.
TEST_F(SystemEntity, EveryOptionGetsAndSetsThroughItsAccessor) {
  const OptionCase cases[] = {
      {"module", 1, get(&SystemClass::getModule), {}, 0},
      {"router", 2, get(&SystemClass::getRouter), set(&SystemClass::setRouter), 8},
      {"hb interval", 3, get(&SystemClass::getHBInterval), set(&SystemClass::setHBInterval), 25},
      {"led", 4, get(&SystemClass::getLED), set(&SystemClass::setLED), 1},
      {"boot slot", 6, get(&SystemClass::getBootSlot), set(&SystemClass::setBootSlot), 3},
      {"version", 7, get(&SystemClass::getVersion), {}, 0},
      {"model", 8, get(&SystemClass::getModel), {}, 0},
      {"serial", 9, get(&SystemClass::getSerialNumber), {}, 0},
      {"input voltage", 12, get(&SystemClass::getInputVoltage), {}, 0},
      {"hardware offset", 13, get(&SystemClass::getModuleHardwareOffset), {}, 0},
      {"base address", 14, get(&SystemClass::getModuleBaseAddress), {}, 0},
      {"software offset", 15, get(&SystemClass::getModuleSoftwareOffset),
       set(&SystemClass::setModuleSoftwareOffset), 4},
      {"router setting", 16, get(&SystemClass::getRouterAddressSetting), {}, 0},
      {"route to me", 20, {}, set(&SystemClass::routeToMe), 12},
      {"input current", 21, get(&SystemClass::getInputCurrent), {}, 0},
      {"uptime", 22, get(&SystemClass::getUptime), {}, 0},
      {"max temperature", 23, get(&SystemClass::getMaximumTemperature), {}, 0},
      {"unregulated voltage", 25, get(&SystemClass::getUnregulatedVoltage), {}, 0},
      {"unregulated current", 26, get(&SystemClass::getUnregulatedCurrent), {}, 0},
      {"temperature", 27, get(&SystemClass::getTemperature), {}, 0},
      {"min temperature", 28, get(&SystemClass::getMinimumTemperature), {}, 0},
      {"power source", 29, get(&SystemClass::getInputPowerSource), {}, 0},
      {"power behavior", 30, get(&SystemClass::getInputPowerBehavior),
       set(&SystemClass::setInputPowerBehavior), 2},
      {"power limit", 33, get(&SystemClass::getPowerLimit), {}, 0},
      {"power limit max", 34, get(&SystemClass::getPowerLimitMax),
       set(&SystemClass::setPowerLimitMax), 0x01020304},
      {"power limit state", 35, get(&SystemClass::getPowerLimitState), {}, 0},
      {"link interface", 38, get(&SystemClass::getLinkInterface),
       set(&SystemClass::setLinkInterface), 1},
      {"hardware version", 40, get(&SystemClass::getHardwareVersion), {}, 0},
      {"errors", 41, get(&SystemClass::getErrors), {}, 0},
      {"led max brightness", 42, get(&SystemClass::getLEDMaxBrightness),
       set(&SystemClass::setLEDMaxBrightness), 128},
      {"build", 43, get(&SystemClass::getBuild), {}, 0},
      {"protocol features", 45, get(&SystemClass::getProtocolFeatures), {}, 0},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sampled before the setter runs, so the getter is checked against the module's own starting
    // state rather than a constant.
    const Persona::Option before = persona->option(c.option);
    if (c.getter) {
      uint32_t value = 0xDEADBEEF;
      EXPECT_EQ(c.getter(system, &value), aErrNone);
      EXPECT_EQ(value, before.value);
    }
    if (c.setter) {
      EXPECT_EQ(c.setter(system, c.newValue), aErrNone);
      // Confirms the set reached the module, not just the entity, before the read-back.
      EXPECT_EQ(persona->option(c.option).value, c.newValue);
      if (c.getter) {
        uint32_t value = 0;
        EXPECT_EQ(c.getter(system, &value), aErrNone);
        EXPECT_EQ(value, c.newValue);
      }
    }
  }
}

// Both persona values are negative; reading them through int32_t must give -4500 and -250000, not
// the large positive numbers an unsigned decoding would give.
TEST_F(SystemEntity, SignedValuesKeepTheirSign) {
  int32_t temperature = 0;
  ASSERT_EQ(system.getTemperature(&temperature), aErrNone);
  EXPECT_EQ(temperature, -4500);
  int32_t current = 0;
  ASSERT_EQ(system.getUnregulatedCurrent(&current), aErrNone);
  EXPECT_EQ(current, -250000);
}

// The LED is set to 9 first so the factory reset has a visible effect: option 4 reads 0
// afterwards.
TEST_F(SystemEntity, CallsAreAnswered) {
  EXPECT_EQ(system.save(), aErrNone);
  EXPECT_EQ(system.logEvents(), aErrNone);
  EXPECT_EQ(system.reset(), aErrNone);
  ASSERT_EQ(system.setLED(9), aErrNone);
  EXPECT_EQ(system.resetDeviceToFactoryDefaults(), aErrNone);
  EXPECT_EQ(persona->option(4).value, 0u);
}

// Each call draws an error reply from the module, and the entity must return the module's own code
// unchanged.
TEST_F(SystemEntity, ModuleErrorRepliesGiveTheModulesCode) {
  uint8_t byte = 0;
  // An option the module does not have, a set of a read-only value, a get of a call, and an
  // entity index the module does not have.
  EXPECT_EQ(system.getUEI8(5, &byte), simmodule::code::kInvalidOption);
  // Option 8, the model, is read-only, so a set is refused with kPermission.
  EXPECT_EQ(system.setUEI8(8, 1), simmodule::code::kPermission);
  EXPECT_EQ(system.getUEI8(10, &byte), simmodule::code::kInvalidOption);
  // A 32-bit set of option 4, the LED option, is refused with kSize.
  EXPECT_EQ(system.setUEI32(4, 1), simmodule::code::kSize);
  SystemClass other;
  // A second entity at index 1, which the simulated module does not have.
  other.init(module.get(), 1);
  EXPECT_EQ(other.getModel(&byte), simmodule::code::kInvalidEntity);
}

// Replies the module could get wrong: each is put in place of the next answer.
TEST_F(SystemEntity, MalformedRepliesAreErrorsNotSuccess) {
  struct Case {
    const char* name;
    simmodule::Bytes reply;
    aErr expected;
  } cases[] = {
      {"error without a code", {3, 0x08, 0x80}, aErrUnknown},
      {"error with code 0", {3, 0x08, 0x80, 0}, aErrUnknown},
      {"error with a code", {3, 0x08, 0x80, 5}, 5},
      {"six data bytes", {3, 0x08, 0x00, 1, 2, 3}, aErrPacket},
      {"eight data bytes", {3, 0x08, 0x00, 1, 2, 3, 4, 5}, aErrPacket},
      {"get flag kept in the option", {3, 0x48, 0x80, 5}, aErrTimeout},
  };
  // For each case the model byte must keep its 0x77 sentinel: a bad or error reply never writes
  // into the caller's value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the next answer is replaced, so each iteration's getModel sees one bad reply and later
    // calls get the module's own.
    persona->replaceNextReply(c.reply);
    uint8_t model = 0x77;
    EXPECT_EQ(system.getModel(&model), c.expected);
    EXPECT_EQ(model, 0x77);
  }
  // After all the bad replies a plain get still succeeds with the persona's 0x13, so none of them
  // left the entity unusable.
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x13);
}

TEST_F(SystemEntity, NamesGoBothWaysInChunks) {
  // The lengths include the empty value, 64 (the longest accepted, since 65 is refused) and values
  // around 24 and 48.
  for (size_t length : {0, 1, 23, 24, 25, 48, 50, 64}) {
    SCOPED_TRACE(length);
    std::string name;
    for (size_t i = 0; i < length; ++i)
      name.push_back(static_cast<char>('a' + i % 26));
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
    // The persona keeps option 32 as raw bytes; exact equality shows the chunks were joined in
    // order and nothing was added.
    EXPECT_EQ(persona->option(32).bytes, simmodule::Bytes(name.begin(), name.end()));
    uint8_t buffer[100];
    // Starts at 999 so the test sees getName write the length, including 0 for the empty name.
    size_t got = 999;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &got), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), name);
  }
  const std::string tooLong(65, 'x');
  EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()),
            simmodule::code::kSize);
}

// Twenty stored bytes do not fit the 8-byte buffer, so getName returns aErrMemory.
TEST_F(SystemEntity, BytesValuesThatDoNotFitOrAreTooShortAreRefused) {
  const std::string name = "twenty characters ok";
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
  uint8_t small[8];
  size_t got = 0;
  EXPECT_EQ(system.getName(small, sizeof small, &got), aErrMemory);

  // A chunk without its sequence byte.
  persona->replaceNextReply({3, 32, 0});
  uint8_t buffer[64];
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &got), aErrPacket);
  // An error chunk without a code.
  persona->replaceNextReply({3, 32, 0x80});
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &got), aErrUnknown);
}

// The config is counted in 32-bit words: the persona's value comes back as 3 words, and single
// bytes are checked in memory order through the word array.
TEST_F(SystemEntity, PowerBehaviorConfigIsCountedInWords) {
  uint32_t words[8];
  size_t count = 0;
  ASSERT_EQ(system.getInputPowerBehaviorConfig(words, 8, &count), aErrNone);
  ASSERT_EQ(count, 3u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(bytes[7], 2);
  EXPECT_EQ(bytes[10], 0x13);

  // Ten bytes are not a whole number of 4-byte words, so the word read fails with aErrMemory
  // although the 8-word buffer holds 32 bytes.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(system.setUEIBytes(31, ten, sizeof ten), aErrNone);
  EXPECT_EQ(system.getInputPowerBehaviorConfig(words, 8, &count), aErrMemory);
}

// The saved LED value 5 survives a later set to 7: loading brings back 5, and the entity's factory
// reset sets 0.
TEST_F(SystemEntity, StoredSettingsSaveLoadAndResetTheEntity) {
  ASSERT_EQ(system.setLED(5), aErrNone);
  ASSERT_EQ(system.saveEntityToStore(), aErrNone);
  ASSERT_EQ(system.setLED(7), aErrNone);
  ASSERT_EQ(system.loadEntityFromStore(), aErrNone);
  uint8_t led = 0;
  ASSERT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 5);
  ASSERT_EQ(system.resetEntityToFactoryDefaults(), aErrNone);
  ASSERT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 0);
}

// Without init the entity has no module: calls fail with aErrResource, but a null output is
// rejected first with aErrParam.
TEST(SystemEntityUnbound, WithoutAModuleNothingIsSent) {
  SystemClass system;
  uint8_t value = 0;
  EXPECT_EQ(system.getModel(&value), aErrResource);
  EXPECT_EQ(system.getModel(nullptr), aErrParam);
  EXPECT_EQ(system.setLED(1), aErrResource);
}

} // namespace
} // namespace devicetest
