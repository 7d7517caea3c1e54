// What an i.MX recovery loader answers besides the upgrade protocol: the chip's identifier
// as the system entity's option 39 (subindex 0 to 3, a 32-bit value each) and the system
// entity's reset, after which it restarts. Attach it together with an UpgradePersona made
// with `loaderFromStart`, which takes the firmware.
//
// Written from the module's side with the peer's own byte handling; it shares no code with
// the library.
#pragma once

#include "peers/simmodule/SimModule.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace simmodule {

class LoaderPersona {
public:
  struct Config {
    uint8_t address = 4;
    std::array<uint32_t, 4> identifier{}; // the words of subindex 0 to 3
    bool refuseIdentifier = false;        // fault: option 39 is answered with an error
    int restartDownMs = 800;              // time away after a reset
  };

  explicit LoaderPersona(const Config& config);
  void attach(Module& io);
  int resets() const;

private:
  bool handle(Module& io, const Packet& packet);

  const Config config_;
  mutable std::mutex mutex_; // guards resets_
  int resets_ = 0;
};

} // namespace simmodule
