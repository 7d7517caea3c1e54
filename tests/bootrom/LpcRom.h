#pragma once
// Starts the simulated LPC boot ROM (peers/lpc_rom.py) on a pseudo-terminal of its own and,
// when the test is done with it, ends it and reads back what it recorded: its state lines,
// the commands it received and its flash.

#include "../support/PeerProcess.h"
#include "../support/ScratchDir.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class LpcRom {
public:
  explicit LpcRom(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", SOURCE_DIR "/peers/lpc_rom.py",
                                     "--state",          dir.path() + "/state",
                                     "--flash",          dir.path() + "/flash"};
    args.insert(args.end(), faults.begin(), faults.end());
    peer = std::make_unique<PeerProcess>(args);
    port = peer->readTrimmedLine();
  }

  bool started() const { return !port.empty(); }

  // Ends the ROM and loads what it recorded.
  void finish() {
    if (!peer) return;
    peer->wait();
    peer.reset();
    std::ifstream state(dir.path() + "/state");
    std::string line;
    while (std::getline(state, line)) {
      const size_t space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "command")
        commands.push_back(value);
      else
        values[key] = value;
    }
    std::ifstream image(dir.path() + "/flash", std::ios::binary);
    flash.assign(std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>());
  }

  ScratchDir dir;
  std::unique_ptr<PeerProcess> peer;
  std::string port;
  std::map<std::string, std::string> values;
  std::vector<std::string> commands;
  std::vector<unsigned char> flash;
};
