#pragma once
// The documents --json prints instead of the result displays: one JSON object on one line,
// ended by a line feed. Serial numbers are texts of eight upper-case hexadecimal digits, as
// everywhere else the tool shows them.

#include <map>
#include <string>

// {"serial": "40F5849A", "builds": [{"build": "99528558", "version": "2.10.5"}, ...]}: the
// builds (build number text to version text) in the order the build list shows them, newest
// version first.
std::string _json_builds(const std::map<std::string, std::string>& builds, unsigned int serial);
// {"serial": "40F5849A", "token": "..."}.
std::string _json_jwt(const std::string& token, unsigned int serial);

// Discovery (-D) and the fingerprint (-N) get their documents here too, built the same way on
// JsonWriter: {"transport": ..., "devices": [{"serial", "model", "version", "build",
// "transport"}, ...]} and {"fingerprint": [four words]}.
