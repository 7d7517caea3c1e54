/*
 * Builds the default update server's URL by joining a scheme to a fixed host and query path.
 */
#include "server/DefaultServer.h"

const char* const DEFAULT_UPDATE_SERVER_HOST = "updates.tessarine.invalid";
const char* const UPDATE_SERVER_PATH = "/cgi/u";

// `scheme` must be a non-null C string; no port or trailing slash is added.
std::string DefaultServerUrl(const char* scheme) {
  return std::string(scheme) + "://" + DEFAULT_UPDATE_SERVER_HOST + UPDATE_SERVER_PATH;
}
