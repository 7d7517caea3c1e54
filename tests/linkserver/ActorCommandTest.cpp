// The commands on the broker actor's pipe, sent and read through the one pair of functions
// both sides use: only the flush command flushes; "$TERM", a signal of another status and
// anything else stop the broker.
#include "link/aServerActor.h"
#include "link/aZeroMQHandles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct PipeCase {
  const char* name;
  std::function<int(zsock_t*)> send;
  aServerActorCommand read;
};

TEST(ActorCommands, ReadAsSent) {
  aZeroMQ_KeepSignalHandlers();
  aZsockPtr sender, receiver;
  ASSERT_TRUE(aZeroMQ_MakePair(&sender, &receiver));
  zsock_set_rcvtimeo(receiver.get(), 2000);
  const std::vector<PipeCase> cases = {
      {"flush", [](zsock_t* s) { return aServerActor_Send(s, aServerActorCommand::Flush); },
       aServerActorCommand::Flush},
      {"stop", [](zsock_t* s) { return aServerActor_Send(s, aServerActorCommand::Stop); },
       aServerActorCommand::Stop},
      {"$TERM", [](zsock_t* s) { return zstr_send(s, "$TERM"); }, aServerActorCommand::Stop},
      {"signal 0", [](zsock_t* s) { return zsock_signal(s, 0); }, aServerActorCommand::Stop},
      {"signal 6", [](zsock_t* s) { return zsock_signal(s, 6); }, aServerActorCommand::Stop},
      {"flush as text", [](zsock_t* s) { return zstr_send(s, "\x05"); }, aServerActorCommand::Stop},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.send(sender.get()), 0);
    aZmsgPtr message(zmsg_recv(receiver.get()));
    ASSERT_TRUE(message);
    EXPECT_EQ(aServerActor_Read(message.get()), c.read);
  }
  EXPECT_EQ(aServerActor_Read(nullptr), aServerActorCommand::Stop); // a receive that failed
}

} // namespace
