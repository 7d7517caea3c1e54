#pragma once
/// @file
/// Thread-safe queues of packet copies behind numeric handles. A queue destroyed while another
/// thread waits on it stays alive until that thread has left; its handle then names nothing.
///
/// Threads: every function may be called from any thread, also on one queue at once; each
/// queue has its own lock and the handle registry another. A filter runs with its queue
/// locked.

#include "link/aError.h"
#include "link/aPacket.h"

#include <cstddef>
#include <cstdint>

typedef uint64_t aPacketFifoHandle; ///< 0 names no queue

/// Accepts a packet with a true result. Runs with the queue locked: it must be quick and must
/// not call back into the same queue.
typedef bool (*aPacketFilter)(const aPacket* packet, const void* reference);

constexpr size_t aPACKETFIFO_CAPACITY = 1000; ///< packets one queue holds at most

/// A new queue's handle, or 0.
aPacketFifoHandle aPacketFifo_Create(void);

/// Removes and empties the queue, wakes its waiters and sets `*handle` to 0. aErrParam for a
/// null pointer, aErrNotFound when the handle names no queue.
aErr aPacketFifo_Destroy(aPacketFifoHandle* handle);

/// Number of queued packets; 0 for a handle that names no queue.
size_t aPacketFifo_GetLength(aPacketFifoHandle handle);

/**
 * Appends a copy of `packet`.
 * @param handle the queue.
 * @param packet the packet; copied, the caller keeps it.
 * @return aErrNone; aErrParam for an unknown handle or an invalid packet; aErrOverrun, with
 *         the queue unchanged (its entries all kept), when it already holds
 *         aPACKETFIFO_CAPACITY packets; aErrResource when the entry cannot be stored.
 */
aErr aPacketFifo_Put(aPacketFifoHandle handle, const aPacket* packet);

/// Appends a copy of `packet`, making room first when the queue is full: the oldest packets
/// are dropped, so the queue always takes the newest. `*dropped` (when given) receives how
/// many were dropped. Errors as for aPacketFifo_Put; on an error nothing is dropped.
aErr aPacketFifo_PutMakingRoom(aPacketFifoHandle handle, const aPacket* packet, size_t* dropped);

/**
 * Takes the oldest packet without waiting.
 * @param handle the queue.
 * @return a new packet owned by the caller (free it with aPacket_Destroy()), or null when the
 *         queue is empty or the handle names no queue.
 */
aPacket* aPacketFifo_Get(aPacketFifoHandle handle);
/**
 * Takes the oldest packet, waiting up to `timeout_ms` for one to come; the wait ends as soon
 * as a packet is put or the queue is destroyed.
 * @param handle the queue.
 * @param timeout_ms the longest wait in milliseconds; 0 does not wait.
 * @return a new packet owned by the caller, or null on time-out, for an unknown handle, or
 *         when the queue was destroyed meanwhile.
 */
aPacket* aPacketFifo_Await(aPacketFifoHandle handle, unsigned long timeout_ms);

/**
 * Takes the oldest packet the filter accepts, without waiting; packets before it stay in
 * place. Within one call the filter sees each packet at most once.
 * @param handle the queue.
 * @param filter accepts the packet wanted.
 * @param reference handed to the filter.
 * @return a new packet owned by the caller, or null when none is accepted.
 */
aPacket* aPacketFifo_GetFirst(aPacketFifoHandle handle, aPacketFilter filter,
                              const void* reference);
/**
 * As aPacketFifo_GetFirst(), waiting up to `timeout_ms` for an accepted packet; each packet
 * put meanwhile is offered to the filter once.
 * @param handle the queue.
 * @param filter accepts the packet wanted.
 * @param reference handed to the filter.
 * @param timeout_ms the longest wait in milliseconds.
 * @return a new packet owned by the caller, or null on time-out, for an unknown handle, or
 *         when the queue was destroyed meanwhile.
 */
aPacket* aPacketFifo_AwaitFirst(aPacketFifoHandle handle, aPacketFilter filter,
                                const void* reference, unsigned long timeout_ms);

/// Removes every packet the filter accepts, keeping the others in order; returns how many.
size_t aPacketFifo_DrainPackets(aPacketFifoHandle handle, aPacketFilter filter,
                                const void* reference);
