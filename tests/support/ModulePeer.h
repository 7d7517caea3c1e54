#pragma once
// The simulated module as a process of its own (peers/simmodule_peer) reached over TCP/IP
// and found by discovery: the command line that starts one, and the wait until it listens.

#include "tests/support/PeerProcess.h"

#include <cstdio>
#include <string>
#include <vector>

namespace module_peer {

// The command line of a simulated module at module address `address` that listens for its
// packet link on TCP at `host` and answers discovery there as module `serial` (hex) of model
// `model`; `more` follows.
inline std::vector<std::string> tcpArgs(const std::string& host, const std::string& address,
                                        const std::string& serial, const std::string& model,
                                        const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {std::string(BINARY_DIR) + "/peers/simmodule_peer",
                                   "--tcp",
                                   "--listen",
                                   host,
                                   "--address",
                                   address,
                                   "--discovery",
                                   host,
                                   "--serial",
                                   serial,
                                   "--model",
                                   model};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Reads the lines such a module prints once it listens, "port N" and then "discovery ...":
// N, or 0 when either line is missing.
inline unsigned listeningPort(PeerProcess& peer) {
  unsigned port = 0;
  if (std::sscanf(peer.readLine().c_str(), "port %u", &port) != 1) return 0;
  return peer.readLine().rfind("discovery ", 0) == 0 ? port : 0;
}

} // namespace module_peer
