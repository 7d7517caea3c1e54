#pragma once
/// @file
/// Commands on the pipe of the link server's broker actor, named once for the sender
/// (aServer_FlushFIFO on a caller's thread) and the reader (the broker's loop).

#include <czmq.h>

#include <cstdint>

/** A command to the server's broker actor. */
enum class aServerActorCommand : uint8_t {
  /** Forget every client waiting for a reply (aServer_FlushFIFO). Sent as a CZMQ signal
   *  whose status is this value. */
  Flush = 5,
  /** End the broker: CZMQ's "$TERM" when the actor is destroyed, and any message that is
   *  not a command. Never sent as a signal. */
  Stop = 0xFF,
};

/**
 * Sends a command to the broker actor.
 * @param pipe the actor (a zactor_t is a socket to CZMQ) or the far end of its pipe.
 * @param command the command; Stop is CZMQ's own "$TERM" (zactor_destroy sends it).
 * @return 0 on success, -1 when it could not be sent.
 */
inline int aServerActor_Send(void* pipe, aServerActorCommand command) {
  if (command == aServerActorCommand::Stop) return zstr_send(pipe, "$TERM");
  return zsock_signal(pipe, static_cast<uint8_t>(command));
}

/**
 * What a message on the actor's pipe commands.
 * @param message the message (may be null: a receive that failed).
 * @return the command; Stop for "$TERM", a null message and anything that is not a command.
 */
inline aServerActorCommand aServerActor_Read(zmsg_t* message) {
  if (message && zmsg_signal(message) == static_cast<int>(aServerActorCommand::Flush))
    return aServerActorCommand::Flush;
  return aServerActorCommand::Stop;
}
