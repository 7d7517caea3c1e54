// Feeds arbitrary frames to the link server's frame-to-packet conversion and checks the
// outcome against a walk of the length bytes: a frame is accepted exactly when it is a whole
// number of well-formed packets within the frame limits (aSERVER_MAX_FRAME bytes,
// aSERVER_MAX_FRAME_PACKETS packets), the packets come out in order and rebuild the frame byte
// for byte, and a refused frame adds nothing. Accepted packets also pass the reply rules.
// The same frame from a client then goes to a broker: it is refused whole (and counted)
// exactly when the conversion refuses it; otherwise nothing is refused as a frame, only
// requests go to the module, at most the last of them awaits a reply, and no more than the
// client's bound waits besides the one at the module.
#include "link/aPacket.h"
#include "link/aServerBroker.h"
#include "link/aServer_ZeroMQ.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void sCheckBroker(const uint8_t* data, size_t size, bool accepted) {
  aServerBroker broker;
  broker.clientFrame("client", data, size, aServerBroker::Clock::now());
  const std::vector<aServerBroker::Action> actions = broker.takeActions();
  if (!accepted) {
    if (broker.refusedFrames() != 1 || !actions.empty() || broker.waiting() != 0 ||
        broker.pools() != 0 || broker.streaming() != 0)
      std::abort();
    return;
  }
  if (broker.refusedFrames() != 0) std::abort();
  for (size_t i = 0; i < actions.size(); ++i) {
    const aServerBroker::Action& action = actions[i];
    if (action.kind != aServerBroker::Action::Kind::ToModule || action.client != "client" ||
        action.packets.empty() || (action.ticket && i + 1 != actions.size()))
      std::abort();
  }
  if (broker.waiting() > aServerBroker::Limits().maxQueuedPerClient + 1) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reference walk.
  bool whole = size > 0;
  size_t count = 0;
  for (size_t at = 0; whole && at < size; ++count) {
    if (size - at < 2 || data[at] == 0 || data[at + 1] > aPACKET_MAX_DATA ||
        data[at + 1] > size - at - 2) {
      whole = false;
      break;
    }
    at += 2u + data[at + 1];
  }

  std::vector<aPacket> packets;
  const aErr err = aServer_FrameToPackets(data, size, &packets);
  const bool tooLong = size > aSERVER_MAX_FRAME;
  const bool tooMany = whole && count > aSERVER_MAX_FRAME_PACKETS;
  if (tooLong || tooMany) {
    if (err != aErrSize || !packets.empty()) std::abort();
    sCheckBroker(data, size, false);
    return 0;
  }
  if (!whole) {
    if (err != aErrPacket || !packets.empty()) std::abort();
    sCheckBroker(data, size, false);
    return 0;
  }
  if (err != aErrNone || packets.size() != count) std::abort();
  std::vector<uint8_t> rebuilt;
  for (const aPacket& p : packets) {
    if (!aPacket_IsValid(&p) || !aPacket_IsComplete(&p) || p.address == 0) std::abort();
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t n = 0;
    if (aPacket_GetBytes(&p, wire, sizeof wire, &n) != aErrNone) std::abort();
    rebuilt.insert(rebuilt.end(), wire, wire + n);
    for (size_t i = p.dataSize; i < aPACKET_MAX_DATA; ++i)
      if (p.data[i] != 0) std::abort();
    (void)aServer_RequestGetsReply(&p);
    (void)aServer_IsStreamEnable(&p);
    (void)aServer_IsReplyTo(&p, &packets.front());
  }
  if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) std::abort();
  sCheckBroker(data, size, true);
  return 0;
}
