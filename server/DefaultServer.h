#pragma once
// The maker's update server: the one the client asks when it is given no URL, and the
// command line's default.

#include <string>

// Host of the default update server and the path of its query endpoint.
extern const char* const DEFAULT_UPDATE_SERVER_HOST;
extern const char* const UPDATE_SERVER_PATH;
// The default update server's URL with the given scheme ("http" or "https").
std::string DefaultServerUrl(const char* scheme);
