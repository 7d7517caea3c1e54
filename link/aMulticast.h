#pragma once
/// @file
/// Multicast endpoints: a UDP socket that either receives from a multicast group on one
/// port (bound to the group's address, so that only datagrams sent to the group on the
/// endpoint's interface arrive, never one that another host sends straight to this host) or
/// sends to it (not bound). Address reuse is off, so a receiver cannot be made on a port that
/// another socket holds (on any address); the networked probe relies on that to find the
/// ports that servers listen on.

#include <cstddef>
#include <cstdint>
#include <memory>

/// A multicast endpoint; an opaque record. Threads: one thread at a time.
typedef struct aMulticast aMulticast;

/// Creates an endpoint for `group` and `port` on the interface with the IPv4 address
/// `networkInterface` (network byte order; 0 or 127.0.0.1 both mean the loopback
/// interface). A receiver is bound to the group and port; a sender sends from a port the
/// system picks.
/// Returns null when the names cannot be resolved, the port cannot be bound or an option
/// cannot be set (only IPv4 groups work).
aMulticast* aMulticast_Create(uint32_t networkInterface, const char* group, uint16_t port,
                              bool sender);

/// Senders only: sends one datagram to the group. Returns the bytes sent or -1 on error;
/// -2 for a null endpoint, -3 for a receiver.
int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length);

/// Receivers only: waits up to 1 s for one datagram. Returns the bytes received (at most
/// `size`) or -1 on time-out or error; -2 for a null endpoint, -3 for a sender.
int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size);

/// Closes the socket, frees the endpoint and sets the caller's pointer to null.
void aMulticast_Destroy(aMulticast** endpoint);

/// Scope ownership of an endpoint.
struct aMulticastDeleter {
  /** Destroys the endpoint. @param endpoint the endpoint; may be null. */
  void operator()(aMulticast* endpoint) const { aMulticast_Destroy(&endpoint); }
};
/// An endpoint owned by scope.
typedef std::unique_ptr<aMulticast, aMulticastDeleter> aMulticastPtr;
