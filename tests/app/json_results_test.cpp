// The document of a single update or recovery that did not succeed, made from the operation's
// result: how it ended and the stage it ended in.

#include "app/JsonResults.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case compares the whole one-line document, followed by a newline, that _json_update makes
// from a serial, a result, an interruption and a command.
TEST(JsonUpdate, TellsTheResultAndTheStageItEndedIn) {
  UpdaterResult loader;
  loader.code = UpdaterResultCode::Failed;
  loader.stage = UpdaterStage::LoaderRestart;
  UpdaterResult refused;
  // A refusal is reported as "failed", with the stage where it stopped.
  refused.code = UpdaterResultCode::Refused;
  refused.stage = UpdaterStage::Connecting;
  UpdaterResult stopped;
  stopped.code = UpdaterResultCode::Interrupted;
  stopped.stage = UpdaterStage::FirmwareTransfer;
  const Interruption none;
  // This interruption adds "left_in" and a "next" hint that names the serial to run again.
  const Interruption inLoader{true, LeftIn::Loader, true};
  const struct {
    const char* name;
    const UpdaterResult* result;
    const Interruption& interruption;
    unsigned serial;
    const char* command;
    const char* document;
  } cases[] = {
      {"failed", &loader, none, 0x40F5849A, "update",
       R"({"command":"update","serial":"40F5849A","result":"failed","stage":"loader_restart"})"},
      {"refused by its checks", &refused, none, 0x40F5849A, "update",
       R"({"command":"update","serial":"40F5849A","result":"failed","stage":"connecting"})"},
      {"interrupted", &stopped, inLoader, 0x40F5849A, "update",
       R"({"command":"update","serial":"40F5849A","result":"interrupted",)"
       R"("stage":"firmware_transfer","left_in":"loader","next":"left in its loader: run -U -d )"
       R"(40F5849A again, or -U -t RECOVER"})"},
      {"never began", nullptr, none, 0, "recover",
       R"({"command":"recover","serial":null,"result":"failed","stage":"starting"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_json_update(c.serial, c.result, c.interruption, c.command),
              std::string(c.document) + "\n");
  }
}

} // namespace
