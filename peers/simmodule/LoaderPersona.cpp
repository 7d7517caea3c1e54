/*
 * Answers the recovery loader's system-entity requests at one address. A get of option 39 returns
 * one of four identifier words. A set of option 11 is acknowledged, counted in resets_ and
 * followed by a restart of the module. The handler that attach registers claims only command-3
 * requests with the request bit for the configured address. Every other packet falls through to
 * the module's other handlers, such as an UpgradePersona's.
 */
#include "peers/simmodule/LoaderPersona.h"

namespace simmodule {

namespace {

constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kGet = 0x40, kSet = 0x80, kRequest = 0x20, kError = 0x80;
constexpr uint8_t kOptionIdentifier = 39;
constexpr uint8_t kOptionReset = 11;
constexpr uint8_t kInvalidOption = 29;
constexpr uint8_t kRange = 13;

} // namespace

LoaderPersona::LoaderPersona(const Config& config) : config_(config) {}

void LoaderPersona::attach(Module& io) {
  io.addHandler([this](Module& module, const Packet& packet) { return handle(module, packet); });
}

int LoaderPersona::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

bool LoaderPersona::handle(Module& io, const Packet& packet) {
  const Bytes& d = packet.data;
  if (packet.address != config_.address || d.size() < 3 || d[0] != kCmdSystem || !(d[2] & kRequest))
    return false;
  const uint8_t option = d[1] & 0x3F;
  const uint8_t index = d[2] & 0x1F;
  // Get of option 39 with a subindex: [3, 0x40|39, 0x20|index, subindex].
  if ((d[1] & 0xC0) == kGet && option == kOptionIdentifier) {
    // A wrong length and the refuse fault both answer with invalid option, the error bit set on
    // the index byte.
    if (config_.refuseIdentifier || d.size() != 4) {
      io.send(Packet{config_.address, Bytes{kCmdSystem, option,
                                            static_cast<uint8_t>(index | kError), kInvalidOption}});
      return true;
    }
    const uint8_t subindex = d[3];
    // Subindex 4 or more is answered with a range error.
    if (subindex > 3) {
      io.send(Packet{config_.address,
                     Bytes{kCmdSystem, option, static_cast<uint8_t>(index | kError), kRange}});
      return true;
    }
    // The word goes out high byte first: 0x12345678 is sent as 12 34 56 78.
    const uint32_t word = config_.identifier[subindex];
    io.send(Packet{config_.address,
                   Bytes{kCmdSystem, option, index, subindex, static_cast<uint8_t>(word >> 24),
                         static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                         static_cast<uint8_t>(word)}});
    return true;
  }
  // Reset: a call of option 11, answered, then the loader restarts.
  if ((d[1] & 0xC0) == kSet && option == kOptionReset && d.size() == 3) {
    // The acknowledgement is written first. Called from this handler on the I/O thread, restart
    // only records the request, and the connection closes after the handler returns.
    io.send(Packet{config_.address, Bytes{kCmdSystem, static_cast<uint8_t>(option | 0xC0), index}});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++resets_;
    }
    io.restart(config_.restartDownMs);
    return true;
  }
  return false;
}

} // namespace simmodule
