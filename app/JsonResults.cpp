#include "app/JsonResults.h"

#include "app/JsonWriter.h"
#include "server/UpdateServerRequest.h"

#include <cstdio>

namespace {

std::string serial_text(unsigned int serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

} // namespace

std::string _json_builds(const std::map<std::string, std::string>& builds, unsigned int serial) {
  JsonWriter json;
  json.begin_object().key("serial").value(serial_text(serial)).key("builds").begin_array();
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    json.begin_object().key("build").value(build).key("version").value(version).end_object();
  json.end_array().end_object();
  return json.text() + "\n";
}

std::string _json_jwt(const std::string& token, unsigned int serial) {
  JsonWriter json;
  json.begin_object().key("serial").value(serial_text(serial)).key("token").value(token);
  json.end_object();
  return json.text() + "\n";
}
