/*
 * Builds the JSON documents of the command-line results. Each is one object written by JsonWriter
 * and returned with a line feed, ready to be held and written to standard output at the end of a
 * run. Serial numbers and fingerprint words are eight upper-case hexadecimal digits, and values
 * that are not known are null. _json_with_error works on a finished document, splicing an "error"
 * member in before its closing brace.
 */
#include "app/JsonResults.h"

#include "app/JsonWriter.h"
#include "link/aLinkTypeName.h"
#include "server/UpdateServerRequest.h"

#include <cstdio>

namespace {

// Serial numbers and fingerprint words: eight upper-case hexadecimal digits.
std::string hex8(unsigned int word) {
  char text[16];
  snprintf(text, sizeof text, "%08X", word);
  return text;
}

const char* transport_text(linkType transport) {
  return aLinkType_Key(transport);
}

} // namespace

std::string _json_builds(const std::map<std::string, std::string>& builds, unsigned int serial) {
  JsonWriter json;
  json.begin_object().key("serial").value(hex8(serial)).key("builds").begin_array();
  // Build numbers stay texts, as the map's keys, in the order SortBuildsByVersion gives.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    json.begin_object().key("build").value(build).key("version").value(version).end_object();
  json.end_array().end_object();
  return json.text() + "\n";
}

std::string _json_jwt(const std::string& token, unsigned int serial) {
  JsonWriter json;
  json.begin_object().key("serial").value(hex8(serial)).key("token").value(token);
  json.end_object();
  return json.text() + "\n";
}

std::string _json_devices(const std::vector<DeviceInfo>& devices, linkType transport) {
  JsonWriter json;
  json.begin_object().key("transport").value(transport_text(transport));
  json.key("devices").begin_array();
  for (const DeviceInfo& device : devices) {
    const linkSpec& spec = device.spec;
    json.begin_object().key("serial").value(hex8(spec.serial_num));
    json.key("model").value(device.model_name).key("model_number").number(spec.model);
    // Version and build read nothing but zeros only when they were not read.
    const bool version_read = device.error == 0 || device.version_major != 0 ||
                              device.version_minor != 0 || device.version_patch != 0;
    // A device read without error shows its version even when it is 0.0.0. A device with an error
    // shows null only when all three parts are 0, so error 5 with version 0.0.0 gives null while
    // error 5 with 2.1.0 gives "2.1.0".
    json.key("version");
    if (version_read) {
      char version[32];
      snprintf(version, sizeof version, "%u.%u.%u", device.version_major, device.version_minor,
               device.version_patch);
      json.value(version);
    } else {
      json.null();
    }
    json.key("build");
    if (device.build != 0)
      json.number(device.build);
    else
      json.null();
    json.key("name").value(device.name);
    json.key("module").number(spec.module).key("router").number(spec.router);
    json.key("transport").value(transport_text(spec.type));
    if (spec.type == LINKTYPE_TCPIP) {
      // The address bytes are printed in memory order, as in the device list.
      const auto* ip = reinterpret_cast<const uint8_t*>(&spec.t.ip.ip_address);
      char address[20];
      snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
      json.key("ip").value(address);
    }
    if (device.address != 0) json.key("address").number(device.address);
    // Negative codes never occur; they would still be told apart from success.
    json.key("error").number(device.error >= 0 ? static_cast<uint64_t>(device.error) : 1);
    // Discovery placed this serial number where another module answers: said as such.
    if (device.serial_mismatch) {
      json.key("serial_mismatch").boolean(true);
      json.key("reported_serial").value(hex8(device.reported_serial));
    }
    json.end_object();
  }
  json.end_array().end_object();
  return json.text() + "\n";
}

std::string _json_fingerprint(const Fingerprint& fingerprint) {
  JsonWriter json;
  json.begin_object().key("fingerprint").begin_array();
  for (uint32_t word : fingerprint.words)
    json.value(hex8(word));
  json.end_array().end_object();
  return json.text() + "\n";
}

namespace {

// "left_in" and "next" of an interrupted module.
void interruption_members(JsonWriter& json, const Interruption& interruption, unsigned int serial) {
  json.key("left_in").value(LeftInKey(interruption.left_in));
  json.key("next").value(InterruptionAdvice(interruption, serial));
}

} // namespace

std::string _json_fleet(const std::vector<FleetModule>& modules) {
  uint64_t updated = 0, failed = 0, skipped = 0, already = 0, interrupted = 0;
  // Counted as in the fleet summary: Pending adds to failed, and each module adds to at most one
  // count.
  for (const FleetModule& module : modules) {
    if (module.outcome == FleetOutcome::Updated) ++updated;
    if (module.outcome == FleetOutcome::Already) ++already;
    if (module.outcome == FleetOutcome::Failed || module.outcome == FleetOutcome::Pending) ++failed;
    if (module.outcome == FleetOutcome::Skipped) ++skipped;
    if (module.outcome == FleetOutcome::Interrupted) ++interrupted;
  }
  JsonWriter json;
  json.begin_object().key("updated").number(updated).key("failed").number(failed);
  json.key("skipped").number(skipped).key("already").number(already);
  json.key("interrupted").number(interrupted);
  json.key("modules").begin_array();
  for (const FleetModule& module : modules) {
    const linkSpec& spec = module.device.spec;
    json.begin_object().key("serial").value(hex8(spec.serial_num));
    json.key("model").value(module.device.model_name);
    json.key("transport").value(transport_text(spec.type));
    json.key("version_before");
    if (module.version_before.empty())
      json.null();
    else
      json.value(module.version_before);
    json.key("build_before");
    // The build before is the device's own, written only when the module was read without error
    // and the build is not 0.
    if (module.read && module.device.error == 0 && module.device.build != 0)
      json.number(module.device.build);
    else
      json.null();
    json.key("version_after");
    if (module.version_after.empty())
      json.null();
    else
      json.value(module.version_after);
    json.key("build");
    if (module.build != 0)
      json.number(module.build);
    else
      json.null();
    // A module still pending when the summary is made did not finish: it counts as failed.
    const FleetOutcome outcome =
        module.outcome == FleetOutcome::Pending ? FleetOutcome::Failed : module.outcome;
    json.key("result").value(FleetOutcomeText(outcome)).key("reason").value(module.reason);
    // Only interrupted modules get left_in and next, after their result and reason.
    if (outcome == FleetOutcome::Interrupted)
      interruption_members(json, module.interruption, spec.serial_num);
    json.key("seconds").fixed(module.seconds, 2);
    json.key("history").value(module.history).end_object();
  }
  json.end_array().end_object();
  return json.text() + "\n";
}

// A null result gives result "failed" and stage Starting. Only a result with code Interrupted adds
// left_in and next. A serial of 0 is written as null.
std::string _json_update(unsigned int serial, const UpdaterResult* result,
                         const Interruption& interruption, const char* command) {
  JsonWriter json;
  json.begin_object().key("command").value(command).key("serial");
  if (serial != 0)
    json.value(hex8(serial));
  else
    json.null();
  // Only an update that did not succeed writes this document: whatever else it ended with
  // (refused by its checks included), it failed.
  const bool interrupted = result != nullptr && result->code == UpdaterResultCode::Interrupted;
  json.key("result").value(interrupted ? "interrupted" : "failed");
  json.key("stage").value(
      UpdaterStageKey(result != nullptr ? result->stage : UpdaterStage::Starting));
  if (interrupted) interruption_members(json, interruption, serial);
  json.end_object();
  return json.text() + "\n";
}

// A null command gives "{}". The serial is added only together with a command, and only when it is
// not 0.
std::string _json_command(const char* command, unsigned int serial) {
  JsonWriter json;
  json.begin_object();
  if (command != nullptr) json.key("command").value(command);
  if (command != nullptr && serial != 0) json.key("serial").value(hex8(serial));
  json.end_object();
  return json.text() + "\n";
}

std::string _json_with_error(const std::string& document, int status, const std::string& message) {
  JsonWriter error;
  // A negative status becomes 1, since status is written as an unsigned number.
  error.begin_object().key("status").number(static_cast<uint64_t>(status < 0 ? 1 : status));
  error.key("message").value(message).end_object();
  // The documents are objects written by JsonWriter: "{...}" and a line feed.
  std::string text = document;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  // A text that does not end in a closing brace, an empty document included, is replaced by "{}",
  // so only the error member remains.
  if (text.size() < 2 || text.back() != '}') text = "{}";
  text.pop_back();
  // A comma is needed only when the object already has members: {"a":1} becomes
  // {"a":1,"error":{...}}, while {} becomes {"error":{...}}, each followed by a line feed.
  if (text.back() != '{') text += ",";
  return text + "\"error\":" + error.text() + "}\n";
}
