#pragma once
// Key pairs of the secured link server tests, made as CZMQ's certificates in a scratch
// folder laid out as a storage folder is.

#include "link/aServerAuth.h"
#include "tests/support/ScratchDir.h"

#include <czmq.h>
#include <sys/stat.h>

#include <string>

namespace linkserver_test {

// A key folder as the server and its clients use it: "linkserver/server.key" (+ "_secret"),
// "linkserver/authorized/" with Alice's public key, and Alice's and Mallory's key pairs.
struct KeyFolder {
  KeyFolder() {
    const std::string folder = dir / "linkserver";
    mkdir(folder.c_str(), 0700);
    mkdir(authorized.c_str(), 0700);
    makePair(server);
    makePair(alice);
    makePair(mallory);
    zcert_t* cert = zcert_load(alice.c_str());
    zcert_save_public(cert, (authorized + "/alice.key").c_str());
    zcert_destroy(&cert);
    cert = zcert_load(server.c_str());
    zcert_save_public(cert, serverPublic.c_str());
    zcert_destroy(&cert);
  }
  static void makePair(const std::string& path) {
    zcert_t* cert = zcert_new();
    zcert_save(cert, path.c_str());
    zcert_destroy(&cert);
  }
  aServerKeys serverKeys() const {
    aServerKeys keys;
    keys.certificate = server.c_str();
    keys.authorizedFolder = authorized.c_str();
    return keys;
  }
  ScratchDir dir;
  const std::string server = dir / "linkserver/server.key";
  const std::string serverPublic = dir / "linkserver/server.pub";
  const std::string authorized = dir / "linkserver/authorized";
  const std::string alice = dir / "alice.key";
  const std::string mallory = dir / "mallory.key";
};

} // namespace linkserver_test
