#pragma once
// Starts the simulated i.MX boot ROM on a UART (peers/sdp_rom.py) on a pseudo-terminal of its
// own and, when the test is done with it, ends it and reads back the state lines it recorded.
// The ROM marks its jump in a file, so that a test can watch for it while the tool runs.

#include "../support/PeerProcess.h"
#include "../support/ScratchDir.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

class UartSdpRom {
public:
  // `options` are the ROM's own (faults, a banner).
  explicit UartSdpRom(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", SOURCE_DIR "/peers/sdp_rom.py",
                                     "--state",          dir.path() + "/state",
                                     "--jump-file",      jumpFile()};
    args.insert(args.end(), options.begin(), options.end());
    peer = std::make_unique<PeerProcess>(args);
    port = peer->readTrimmedLine();
  }

  std::string jumpFile() const { return dir.path() + "/jumped"; }
  bool jumped() const {
    struct stat st;
    return stat(jumpFile().c_str(), &st) == 0;
  }

  // Ends the ROM; the state lines it recorded.
  std::vector<std::string> finish() {
    peer->wait();
    std::ifstream in(dir.path() + "/state");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  ScratchDir dir;
  std::unique_ptr<PeerProcess> peer;
  std::string port; // the pseudo-terminal; empty when the ROM did not start
};
