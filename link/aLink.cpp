#include "link/aLink.h"

#include "link/aDebugging.h"
#include "link/aLinkManagerInternal.h"
#include "link/aStreamsocket.h"
#include "link/aUEI.h"
#include "link/unix_streamserial.h"
#include "link/unix_streamusb.h"
#include "link/unix_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace {

constexpr unsigned long sPOLL_MS = 10;
constexpr unsigned sPOLLS = 200; // start and sync give up after 2 s
// The out-pipe is woken by every put and by stop; this is only its longest sleep.
constexpr unsigned long sOUTPIPE_WAIT_MS = 1000;
constexpr unsigned long sREAD_ERROR_PAUSE_MS = 100;
constexpr int sSYNC_REQUESTS = 6;
// Address queries go out no more often than one round of six per this interval, however
// many unexpected bytes arrive; an idle stream also waits until the queries already queued
// have gone out.
constexpr uint64_t sSYNC_RETRY_MS = 100;
// Answers to address queries that arrive within this long of the last round are the
// synchronisation's own and never reach the caller.
constexpr uint64_t sSYNC_ANSWER_WINDOW_MS = 2000;
constexpr unsigned sSYNC_ANSWERS_REMEMBERED = 60;
// After a synchronisation, at most this long for the answers still due to come in.
constexpr uint64_t sSYNC_DRAIN_MS = 100;
// A batch whose write failed is tried again after this pause, doubling up to the longest.
constexpr uint64_t sHELD_RETRY_FIRST_MS = 20;
constexpr uint64_t sHELD_RETRY_LONGEST_MS = 500;
// The incoming queue's drops are reported on the first and then once per this many.
constexpr uint64_t sDROP_REPORT_EVERY = 100;
// Stop writes what is still queued for at most this long, and not past a write error.
constexpr uint64_t sFINAL_FLUSH_MS = 500;
// Idle reads that return at once (a stream that does not wait for input itself) are
// followed by a short sleep once this many came in a row, so an idle link does not spin.
constexpr unsigned sQUICK_IDLE_LIMIT = 64;
constexpr size_t sPOOL_BYTES = 4096;
constexpr size_t sPOOL_FILL = sPOOL_BYTES - aPACKET_MAX_WIRE;
constexpr int sRESET_ATTEMPTS = 20;
constexpr unsigned long sRESET_PAUSE_MS = 100;
constexpr uint8_t sHB_ANSWER_OFFSET = 2;

// Synchronisation states: the expected answer is the module's address, 0, the address, 0.
enum SyncState {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

const uint32_t sBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Moves the status to `to` only from one of `from`: the in-pipe and the callers write the
// status concurrently, and a plain store could undo a change the other side just made (a
// requested synchronisation overwritten by a queueing failure, a stop by the in-pipe).
bool sTransition(aLinkRecord* link, std::initializer_list<uint32_t> from, uint32_t to) {
  uint32_t current = link->status.load();
  for (;;) {
    if (std::find(from.begin(), from.end(), current) == from.end()) return false;
    if (link->status.compare_exchange_weak(current, to)) return true;
  }
}

bool sAcceptAll(const aPacket*, const void*) {
  return true;
}

// Wakes the out-pipe after a put. Taking the mutex orders the put before the out-pipe's
// look at the queue, so the wake-up cannot be lost.
void sWakeOutPipe(aLinkRecord* link) {
  { MutexLock lock(link->outWakeMutex); }
  link->outWake.notify_one();
}

aErr sQueueOut(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
  static const uint8_t none = 0;
  aPacket* packet = aPacket_CreateWithData(address, length, data ? data : &none);
  if (!packet) return aErrResource;
  const aErr err = aPacketFifo_Put(link->outgoing.load(), packet);
  aPacket_Destroy(&packet);
  if (err == aErrNone) sWakeOutPipe(link);
  return err;
}

void sLogPacket(aLinkRecord* link, uint8_t type, const aPacket* packet) {
  if (!link->logActive.load(std::memory_order_relaxed)) return;
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) return;
  aMutex_Lock(link->logMutex);
  if (link->log && link->log->enabled)
    aPacketLog_Put(link->log, type, static_cast<uint8_t>(length), wire);
  aMutex_Unlock(link->logMutex);
}

void sDestroyQueues(aLinkRecord* link) {
  aPacketFifoHandle handle = link->incoming.exchange(0);
  if (handle) aPacketFifo_Destroy(&handle);
  handle = link->outgoing.exchange(0);
  if (handle) aPacketFifo_Destroy(&handle);
}

// Sleeps `ms` in short pieces, returning early when the link stops.
void sPause(aLinkRecord* link, unsigned long ms) {
  for (unsigned long slept = 0; slept < ms && link->running; slept += sPOLL_MS)
    aTime_MSSleep(sPOLL_MS);
}

// ---- in-pipe -------------------------------------------------------------------------

// Starts a synchronisation attempt: the state machine waits for the module's address. A
// round of address queries goes out unless one went out very recently; its answers are then
// on their way, and asking again for every unexpected byte would only flood the module.
void sStartSync(aLinkRecord* link) {
  sTransition(link, {aLINK_RUNNING, aLINK_SYNCING, aLINK_READERROR, aLINK_QUEUEERROR},
              aLINK_SYNCING);
  aPacket_Reset(link->assembler);
  link->syncState = kSyncStateByte1;
  const uint64_t now = aTime_GetMSTicks();
  if (link->lastSyncAttemptMs != 0 && now - link->lastSyncAttemptMs < sSYNC_RETRY_MS) return;
  link->syncState = kSyncStateStart;
  for (int i = 0; i < sSYNC_REQUESTS; ++i)
    sQueueOut(link, aPACKET_ADDRESS_QUERY, 0, nullptr);
  link->syncState = kSyncStateByte1;
  link->lastSyncAttemptMs = now;
  link->syncAnswersDue =
      std::min(link->syncAnswersDue.load() + sSYNC_REQUESTS, sSYNC_ANSWERS_REMEMBERED);
  link->syncAnswersUntilMs = now + sSYNC_ANSWER_WINDOW_MS;
  aDebugging_Print(aDEBUG_LINK, "syncStart(%u)\n", link->id);
}

// True for a packet that answers one of the synchronisation's address queries (the module's
// address without data) while such answers are still expected; it is then counted off. A
// caller that asked for the address itself meanwhile gets the next answer.
bool sTakeSyncAnswer(aLinkRecord* link, const aPacket* packet) {
  if (packet->dataSize != 0 || packet->address != link->syncAddress) return false;
  const uint64_t now = aTime_GetMSTicks();
  if (link->callerAddressQueries > 0) {
    const bool callerAsked = now - link->callerAddressQueryMs < sSYNC_ANSWER_WINDOW_MS;
    if (callerAsked) {
      --link->callerAddressQueries;
      return false;
    }
    link->callerAddressQueries = 0;
  }
  if (link->syncAnswersDue == 0) return false;
  if (now >= link->syncAnswersUntilMs) {
    link->syncAnswersDue = 0;
    return false;
  }
  --link->syncAnswersDue;
  return true;
}

void sSyncByte(aLinkRecord* link, uint8_t byte) {
  switch (link->syncState) {
  case kSyncStateByte1:
    if (byte != 0 && (byte & 1) == 0) {
      link->syncAddress = byte;
      link->syncState = kSyncStateByte2;
    } else {
      sStartSync(link);
    }
    break;
  case kSyncStateByte2:
    link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
    break;
  case kSyncStateByte3:
    link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
    break;
  case kSyncStateByte4:
    if (byte != 0) {
      link->syncState = kSyncStateStart;
    } else {
      link->syncState = kSyncStateIdle;
      // Two answers made up the pattern just read.
      const unsigned due = link->syncAnswersDue.load();
      link->syncAnswersDue = due > 2 ? due - 2 : 0;
      // After a read error the connection may be a new one: route again before the caller's
      // traffic flows.
      if (link->routeAfterSync) {
        const uint8_t on = 1;
        sQueueOut(link, cmdFORCEROUTE, 1, &on);
        link->routeAfterSync = false;
      }
      if (sTransition(link, {aLINK_SYNCING}, aLINK_RUNNING))
        aDebugging_Print(aDEBUG_LINK, "synced(%u) address %u\n", link->id, link->syncAddress);
    }
    break;
  default:
    sStartSync(link);
    break;
  }
}

void sHandleHBBackChannel(aLinkRecord* link, const aPacket* packet) {
  const uint8_t value = packet->data[1];
  if (value == 0) {
    link->heartbeatState = aLINK_HB_UP;
    aDebugging_Print(aDEBUG_TRAFFIC, " sHandleHBBackChannel(%u) %s\n", link->id, "sending HB UP");
  } else if (value == 1) {
    link->heartbeatState = aLINK_HB_DOWN;
    aDebugging_Print(aDEBUG_TRAFFIC, " sHandleHBBackChannel(%u) %s\n", link->id, "sending HB DOWN");
  }
  const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(value + sHB_ANSWER_OFFSET)};
  sQueueOut(link, packet->address, 2, answer);
  link->heartbeatState = aLINK_HB_IDLE;
}

// Queues an incoming packet; a full queue drops its oldest packets rather than refuse the
// newest, so a caller awaiting a reply still gets it after a flood nobody read.
aErr sQueueIncoming(aLinkRecord* link, const aPacket* packet) {
  size_t dropped = 0;
  const aErr err = aPacketFifo_PutMakingRoom(link->incoming.load(), packet, &dropped);
  if (dropped) {
    const uint64_t total = link->incomingDropped += dropped;
    if (total == dropped || (total - dropped) / sDROP_REPORT_EVERY != total / sDROP_REPORT_EVERY)
      aDebugging_Print(aDEBUG_LINK,
                       "aLink(%u) incoming queue full: %llu oldest packets dropped so far\n",
                       link->id, static_cast<unsigned long long>(total));
  }
  return err;
}

aErr sHandlePacket(aLinkRecord* link) {
  aPacket* packet = link->assembler;
  sLogPacket(link, aPACKETLOG_RECEIVED, packet);
  if (sTakeSyncAnswer(link, packet)) {
    aPacket_Reset(packet);
    return aErrNone;
  }
  bool taken = false;
  aMutex_Lock(link->userFilterMutex);
  if (link->userFilter) taken = link->userFilter(packet, link->userFilterReference);
  aMutex_Unlock(link->userFilterMutex);
  aErr err = aErrNone;
  if (!taken) {
    if (packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT)
      sHandleHBBackChannel(link, packet);
    else
      err = sQueueIncoming(link, packet);
  }
  aPacket_Reset(packet);
  return err;
}

// After a read that found nothing: a stream that waited for input itself costs nothing more;
// one that answers at once gets a short sleep once that has happened many times in a row.
void sIdlePause(aLinkRecord* link, std::chrono::steady_clock::time_point readStart) {
  if (std::chrono::steady_clock::now() - readStart >= std::chrono::milliseconds(1)) {
    link->quickIdleReads = 0;
    return;
  }
  if (++link->quickIdleReads < sQUICK_IDLE_LIMIT) return;
  aTime_MSSleep(link->quickIdleReads < sQUICK_IDLE_LIMIT + 100 ? 1 : 5);
}

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->heartbeatState = aLINK_HB_IDLE;
  link->syncAddress = 1;
  link->syncState = kSyncStateIdle;
  link->syncAnswersDue = 0;
  link->routeAfterSync = false;
  link->quickIdleReads = 0;
  link->inPipeAlive = true;
  sTransition(link, {aLINK_STARTING}, aLINK_RUNNING);

  while (link->running) {
    char byte = 0;
    const auto readStart = std::chrono::steady_clock::now();
    const aErr err = aStream_Read(link->stream, &byte, 1);
    if (err == aErrNotReady) {
      const uint32_t status = link->status;
      if (status == aLINK_READERROR) {
        sStartSync(link);
      } else if (status == aLINK_SYNCING &&
                 aTime_GetMSTicks() - link->lastSyncAttemptMs >= sSYNC_RETRY_MS &&
                 (aPacketFifo_GetLength(link->outgoing.load()) == 0 || link->outHeld)) {
        sStartSync(link);
      }
      sIdlePause(link, readStart);
      continue;
    }
    if (err != aErrNone) {
      // The byte stream was cut (and may continue on a new connection): a half-built packet
      // would be completed with bytes that do not belong to it.
      aPacket_Reset(link->assembler);
      link->syncState = kSyncStateIdle;
      link->routeAfterSync = true;
      if (sTransition(link, {aLINK_RUNNING, aLINK_SYNCING, aLINK_QUEUEERROR}, aLINK_READERROR))
        aDebugging_Print(aDEBUG_LINK, "aLink(%u) read error %u\n", link->id, err);
      sPause(link, sREAD_ERROR_PAUSE_MS);
      continue;
    }
    link->quickIdleReads = 0;
    const uint8_t value = static_cast<uint8_t>(byte);
    // After a read error the stream works again: resynchronise now rather than at the next
    // idle read, which a module that sends often (heartbeats, stream packets) may put off
    // for good. The byte is the first the synchronisation sees.
    if (link->status == aLINK_READERROR) sStartSync(link);
    if (link->status == aLINK_SYNCING) {
      sSyncByte(link, value);
      continue;
    }
    if (aPacket_AddByte(link->assembler, value) != aErrNone || (link->assembler->address & 1)) {
      sStartSync(link);
      continue;
    }
    if (aPacket_IsComplete(link->assembler)) {
      if (sHandlePacket(link) != aErrNone)
        sTransition(link, {aLINK_RUNNING}, aLINK_QUEUEERROR);
      else
        sTransition(link, {aLINK_QUEUEERROR}, aLINK_RUNNING);
    }
  }
  return nullptr;
}

// ---- out-pipe ------------------------------------------------------------------------

// Wire forms of one or more packets, written with one stream write.
struct OutBatch {
  uint8_t bytes[sPOOL_BYTES];
  size_t used = 0;
  size_t packets = 0;
};

// Adds `first`, and with pooling whatever else is queued (up to one batch), to the empty
// batch. Frees the packets.
void sFillBatch(aLinkRecord* link, aPacket* first, OutBatch& batch, bool logging, bool pooled) {
  aPacket* packet = first;
  while (packet) {
    size_t length = 0;
    if (aPacket_GetBytes(packet, batch.bytes + batch.used, sPOOL_BYTES - batch.used, &length) ==
        aErrNone) {
      batch.used += length;
      ++batch.packets;
      if (logging) sLogPacket(link, aPACKETLOG_SENT, packet);
    }
    aPacket_Destroy(&packet);
    // (Get on an empty queue is not free: look at the length first.)
    if (pooled && batch.used <= sPOOL_FILL && aPacketFifo_GetLength(link->outgoing.load()) > 0)
      packet = aPacketFifo_Get(link->outgoing.load());
  }
}

// Writes the batch; it is emptied when written and kept when the write failed.
aErr sWriteBatch(aLinkRecord* link, OutBatch& batch) REQUIRES(link->writeLock) {
  if (batch.used == 0) return aErrNone;
  const aErr err =
      aStream_Write(link->stream, reinterpret_cast<const char*>(batch.bytes), batch.used);
  link->lastWriteFailed = err != aErrNone;
  if (err != aErrNone) {
    aDebugging_Print(aDEBUG_TRAFFIC, "aLink(%u) write of %zu packets (%zu bytes) failed: %u\n",
                     link->id, batch.packets, batch.used, err);
    return err;
  }
  batch.used = batch.packets = 0;
  return aErrNone;
}

// The synchronisation's address queries and the route command that follows it.
bool sIsRecoveryCommand(const aPacket* packet, const void*) {
  return packet->address == aPACKET_ADDRESS_QUERY ||
         (packet->address == cmdFORCEROUTE && packet->dataSize == 1 && packet->data[0] == 1);
}

// While a failed batch waits for the link to run again, the commands that bring it back go
// past it: without them the link would never run again. One that fails is not kept; the
// in-pipe asks again. (The route command 0 of a stop keeps its place behind the batch.)
void sPassLinkCommands(aLinkRecord* link) REQUIRES(link->writeLock) {
  while (aPacket* command =
             aPacketFifo_GetFirst(link->outgoing.load(), sIsRecoveryCommand, nullptr)) {
    OutBatch one;
    sFillBatch(link, command, one, true, false);
    sWriteBatch(link, one);
  }
}

// Writes what is queued, in order, while the link runs. A batch whose write fails stays in
// `held`.
aErr sWriteQueued(aLinkRecord* link, OutBatch& held) REQUIRES(link->writeLock) {
  while (link->running && aPacketFifo_GetLength(link->outgoing.load()) > 0) {
    aPacket* packet = aPacketFifo_Get(link->outgoing.load());
    if (!packet) break;
    sFillBatch(link, packet, held, true, link->pooled.load());
    const aErr err = sWriteBatch(link, held);
    if (err != aErrNone) return err;
  }
  return aErrNone;
}

// Sleeps on the wake-up condition for at most `ms`, or until the link stops.
void sOutPipeNap(aLinkRecord* link, uint64_t ms) {
  MutexLock lock(link->outWakeMutex);
  lock.waitFor(link->outWake, std::chrono::milliseconds(ms), [link] { return !link->running; });
}

void* sOutPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  OutBatch held; // packets taken from the queue and not yet written
  uint64_t retryPauseMs = sHELD_RETRY_FIRST_MS;
  uint64_t retryAtMs = 0;
  link->outPipeAlive = true;
  while (link->running) {
    if (held.used) {
      // A write failed (a broken connection, a peer that stopped reading). The batch is
      // written again once the link runs, which after a reconnection means synchronised;
      // nothing queued after it goes first, but the link's own commands.
      bool written = false;
      {
        MutexLock write(link->writeLock);
        sPassLinkCommands(link);
        if (link->status == aLINK_RUNNING && aTime_GetMSTicks() >= retryAtMs) {
          written = sWriteBatch(link, held) == aErrNone;
          if (!written) {
            retryPauseMs = std::min(2 * retryPauseMs, sHELD_RETRY_LONGEST_MS);
            retryAtMs = aTime_GetMSTicks() + retryPauseMs;
          }
        }
      }
      if (written) {
        link->outHeld = false;
        retryPauseMs = sHELD_RETRY_FIRST_MS;
      } else {
        sOutPipeNap(link, sHELD_RETRY_FIRST_MS);
      }
      continue;
    }
    {
      MutexLock lock(link->outWakeMutex);
      lock.waitFor(link->outWake, std::chrono::milliseconds(sOUTPIPE_WAIT_MS), [link] {
        return !link->running || aPacketFifo_GetLength(link->outgoing.load()) > 0;
      });
    }
    MutexLock write(link->writeLock);
    if (sWriteQueued(link, held) != aErrNone) {
      link->outHeld = true;
      retryAtMs = aTime_GetMSTicks() + retryPauseMs;
    }
  }
  // Final flush: what was queued before the stop (the route command 0 among it), but not
  // past a write error or a short deadline, so a dead peer cannot hold the stop up. What is
  // left then is dropped, and said so.
  MutexLock write(link->writeLock);
  const uint64_t deadline = aTime_GetMSTicks() + sFINAL_FLUSH_MS;
  bool gaveUp = sWriteBatch(link, held) != aErrNone;
  while (!gaveUp) {
    if (aTime_GetMSTicks() >= deadline) {
      gaveUp = true;
      break;
    }
    aPacket* packet = aPacketFifo_Get(link->outgoing.load());
    if (!packet) break;
    sFillBatch(link, packet, held, false, link->pooled.load());
    gaveUp = sWriteBatch(link, held) != aErrNone;
  }
  const size_t dropped = held.packets + aPacketFifo_GetLength(link->outgoing.load());
  if (gaveUp && dropped)
    aDebugging_Print(aDEBUG_LINK, "aLink(%u) stop: flush gave up, %zu queued packets dropped\n",
                     link->id, dropped);
  link->outHeld = false;
  return nullptr;
}

// ---- lifecycle (callers hold link->control) ------------------------------------------

aErr sInit(aLinkRecord* link, aStreamRef stream) REQUIRES(link->control) {
  sDestroyQueues(link);
  if (link->stream && link->stream != stream) aStream_Destroy(&link->stream);
  link->stream = stream;
  link->running = false;
  link->status = stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  link->incoming = aPacketFifo_Create();
  link->outgoing = aPacketFifo_Create();
  if (link->assembler)
    aPacket_Reset(link->assembler);
  else
    link->assembler = aPacket_Create();
  link->inPipe = link->outPipe = nullptr;
  link->inPipeAlive = link->outPipeAlive = false;
  link->heartbeatState = aLINK_HB_IDLE;
  link->syncState = kSyncStateIdle;
  link->pooled = false;
  link->lastWriteFailed = false;
  link->outHeld = false;
  link->syncAnswersDue = 0;
  link->routeAfterSync = false;
  link->lastSyncAttemptMs = 0;
  link->incomingDropped = 0;
  link->callerAddressQueries = 0;
  aMutex_Lock(link->logMutex);
  link->logActive = false;
  if (link->log) aPacketLog_Destroy(&link->log);
  link->logSize = 0;
  aMutex_Unlock(link->logMutex);
  aMutex_Lock(link->userFilterMutex);
  link->userFilter = nullptr;
  link->userFilterReference = nullptr;
  aMutex_Unlock(link->userFilterMutex);
  if (!link->incoming || !link->outgoing || !link->assembler || !link->logMutex ||
      !link->userFilterMutex)
    return aErrResource;
  return aErrNone;
}

aErr sStop(aLinkRecord* link) REQUIRES(link->control) {
  uint32_t current = link->status.load();
  do {
    if (current == aLINK_STOPPED || current == aLINK_STOPPING) return aErrNone;
  } while (!link->status.compare_exchange_weak(current, aLINK_STOPPING));
  aDebugging_Print(aDEBUG_LINK, " aLink_Stop(%u)\n", link->id);

  aErr result = aErrNone;
  if (link->inPipe || link->outPipe) {
    // Queued before the running flag drops, so the out-pipe's final flush writes it.
    const uint8_t off = 0;
    sQueueOut(link, cmdFORCEROUTE, 1, &off);
    link->running = false;
    sWakeOutPipe(link);
    if (link->inPipe && aThread_Destroy(&link->inPipe) != 0) result = aErrUnknown;
    if (link->outPipe && aThread_Destroy(&link->outPipe) != 0) result = aErrUnknown;
  }
  link->running = false;
  // A caller still writing its own packet finishes before the stream may go; later ones
  // see the link stopped.
  { MutexLock write(link->writeLock); }
  link->inPipe = link->outPipe = nullptr;
  link->inPipeAlive = link->outPipeAlive = false;
  if (link->assembler) aPacket_Reset(link->assembler);
  link->heartbeatState = aLINK_HB_IDLE;
  link->syncState = kSyncStateIdle;
  link->status = link->stream ? aLINK_STOPPED : aLINK_NOSTREAM;
  return result;
}

aErr sStart(aLinkRecord* link) REQUIRES(link->control) {
  if (link->tornDown) return aErrParam;
  if (link->running) return aErrNone;
  if (!link->stream || !link->assembler || !link->incoming || !link->outgoing) return aErrNotReady;
  link->running = true;
  link->status = aLINK_STARTING;
  link->heartbeatState = aLINK_HB_IDLE;
  link->inPipeAlive = link->outPipeAlive = false;
  link->inPipe = aThread_Create(sInPipeProcess, link);
  if (link->inPipe) link->outPipe = aThread_Create(sOutPipeProcess, link);
  if (!link->inPipe || !link->outPipe) {
    sStop(link);
    return aErrResource;
  }
  // The in-pipe leaves the starting state as soon as it runs (normally at once).
  bool up = false;
  for (unsigned i = 0; i < sPOLLS * sPOLL_MS && !up; ++i) {
    up = link->inPipeAlive && link->outPipeAlive && link->status != aLINK_STARTING;
    if (!up) aTime_MSSleep(1);
  }
  if (!up) {
    sStop(link);
    return aErrIndexRange;
  }
  aDebugging_Print(aDEBUG_LINK, " aLink_Start(%u)\n", link->id);
  const uint8_t on = 1;
  return sQueueOut(link, cmdFORCEROUTE, 1, &on);
}

aErr sTeardown(const aLinkShared& link, const aLinkEntryInfo& info, void* server,
               aLinkServerDestroy destroyServer) EXCLUDES(link->control) {
  aMutex_Lock(link->userFilterMutex);
  link->userFilter = nullptr;
  link->userFilterReference = nullptr;
  aMutex_Unlock(link->userFilterMutex);

  MutexLock control(link->control);
  sStop(link.get());
  link->tornDown = true;
  if (server && destroyServer) destroyServer(server);
  if (info.paired) {
    aLinkRef paired = info.paired;
    aLink_Destroy(&paired);
  }
  aPacketFifoHandle handle = link->incoming.exchange(0);
  if (handle) aPacketFifo_Destroy(&handle);
  handle = link->outgoing.exchange(0);
  const aErr err = handle ? aPacketFifo_Destroy(&handle) : aErrNone;
  if (link->assembler) aPacket_Destroy(&link->assembler);
  aMutex_Lock(link->logMutex);
  link->logActive = false;
  if (link->log) aPacketLog_Destroy(&link->log);
  aMutex_Unlock(link->logMutex);
  if (link->stream) aStream_Destroy(&link->stream);
  link->status = aLINK_NOSTREAM;
  return err;
}

} // namespace

aLinkRef aLink_CreateRegistered(const aLinkEntryInfo& identity,
                                const std::function<aErr(aStreamRef*)>& makeStream,
                                const char* what, bool synchronise) {
  bool created = false;
  aLinkShared link;
  aLinkRef id = aLinkManager_Acquire(identity, &created, &link, aLINK_CREATE_WAIT_MS);
  if (!id) {
    aDebugging_Print(aDEBUG_LINK, "%s: device %08X is served or busy; reach it as a client\n", what,
                     identity.identifier[0]);
    return 0;
  }
  if (!created) return id;

  aStreamRef stream = nullptr;
  aErr err = makeStream(&stream);
  if (err == aErrNone && !stream) err = aErrResource;
  {
    MutexLock control(link->control);
    if (sInit(link.get(), err == aErrNone ? stream : nullptr) != aErrNone && err == aErrNone)
      err = aErrResource;
    if (err == aErrNone) err = sStart(link.get());
  }
  if (err == aErrNone && synchronise) err = aLink_Sync(id);
  if (err != aErrNone) {
    aDebugging_Print(aDEBUG_LINK, "%s: link %u failed to come up: %u\n", what, id, err);
    aLink_Destroy(&id);
    return 0;
  }
  aLinkManager_Publish(id);
  return id;
}

// ---- creation -------------------------------------------------------------------------

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  return aLink_CreateUSBAt(serialNumber, nullptr);
}

aLinkRef aLink_CreateUSBAt(uint32_t serialNumber, const tsusb_location* location) {
  if (serialNumber == 0) return 0;
  aLinkEntryInfo identity;
  identity.type = aLINKTYPE_USB;
  identity.identifier[0] = serialNumber;
  if (location) identity.usbLocation = *location;
  identity.device = tsusb_location_text(identity.usbLocation);
  const tsusb_location where = identity.usbLocation;
  return aLink_CreateRegistered(
      identity,
      [&](aStreamRef* stream) { return aStream_CreateUSBAt(serialNumber, &where, stream); },
      "aLink_CreateUSB", true);
}

aLinkRef aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint32_t port) {
  if (port > 0xFFFF) return 0;
  aLinkEntryInfo identity;
  identity.type = aLINKTYPE_TCPIP;
  identity.identifier[0] = serialNumber;
  identity.identifier[1] = address;
  identity.identifier[2] = port;
  return aLink_CreateRegistered(
      identity,
      [&](aStreamRef* stream) {
        return aStream_CreateSocket(address, static_cast<uint16_t>(port), stream);
      },
      "aLink_CreateTCPIP");
}

aLinkRef aLink_CreateSerial(uint32_t serialNumber, const char* device, uint32_t baudRate) {
  if (!device) return 0;
  const auto rate = std::find(std::begin(sBaudRates), std::end(sBaudRates), baudRate);
  if (rate == std::end(sBaudRates)) {
    aDebugging_Print(aDEBUG_LINK, "aLink_CreateSerial: unsupported baud rate %u\n", baudRate);
    return 0;
  }
  aLinkEntryInfo identity;
  identity.type = aLINKTYPE_SERIAL;
  identity.identifier[0] = serialNumber;
  identity.device = device;
  identity.baudIndex = static_cast<uint32_t>(rate - std::begin(sBaudRates));
  return aLink_CreateRegistered(
      identity,
      [&](aStreamRef* stream) {
        return aStream_CreateSerial_Packetized(device, identity.baudIndex, 0, 0, 0, stream);
      },
      "aLink_CreateSerial");
}

aLinkRef aLink_Create(aStreamRef stream) {
  if (!stream) return 0;
  aLinkShared link;
  aLinkRef id = aLinkManager_AddAnonymous(&link);
  aErr err;
  {
    MutexLock control(link->control);
    err = sInit(link.get(), stream);
    if (err == aErrNone) err = sStart(link.get());
  }
  if (err != aErrNone) {
    aDebugging_Print(aDEBUG_LINK, "aLink_Create: link %u failed to come up: %u\n", id, err);
    aLink_Destroy(&id);
    return 0;
  }
  aLinkManager_Publish(id);
  return id;
}

aLinkRef aLink_Init(aLinkRef id, aStreamRef stream) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return 0;
  MutexLock control(link->control);
  if (link->tornDown) return 0;
  sStop(link.get());
  return sInit(link.get(), stream) == aErrNone ? id : 0;
}

aErr aLink_Start(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  MutexLock control(link->control);
  return sStart(link.get());
}

aErr aLink_Stop(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  MutexLock control(link->control);
  return sStop(link.get());
}

aErr aLink_Sync(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  aDebugging_Print(aDEBUG_LINK, "aLink_Sync(%u)\n", id);
  aErr err = aErrNotReady;
  if (link->running &&
      sTransition(link.get(), {aLINK_RUNNING, aLINK_SYNCING, aLINK_READERROR, aLINK_QUEUEERROR},
                  aLINK_SYNCING)) {
    for (unsigned i = 0; i < sPOLLS && err != aErrNone && link->running; ++i) {
      aTime_MSSleep(sPOLL_MS);
      if (link->status == aLINK_RUNNING) err = aErrNone;
    }
  }
  // Leftover requests and their answers must not reach the caller's traffic: the answers
  // still due are awaited (the in-pipe keeps them from the caller), within a bound for a
  // module that lets some go unanswered, then whatever came in meanwhile is dropped.
  aPacketFifo_DrainPackets(link->outgoing.load(), sAcceptAll, nullptr);
  const uint64_t until = aTime_GetMSTicks() + sSYNC_DRAIN_MS;
  while (link->running && link->syncAnswersDue.load() != 0 && aTime_GetMSTicks() < until)
    aTime_MSSleep(1);
  aPacketFifo_DrainPackets(link->incoming.load(), sAcceptAll, nullptr);
  return err;
}

aErr aLink_Destroy(aLinkRef* id) {
  if (!id) return aErrParam;
  const aLinkRef linkId = *id;
  *id = 0;
  bool exists = false;
  aLinkShared link;
  aLinkEntryInfo info;
  void* server = nullptr;
  aLinkServerDestroy destroyServer = nullptr;
  if (!aLinkManager_Release(linkId, &exists, &link, &info, &server, &destroyServer))
    return exists ? aErrNone : aErrParam;
  aDebugging_Print(aDEBUG_LINK, " aLink_Destroy(%u)\n", linkId);
  const aErr err = sTeardown(link, info, server, destroyServer);
  aLinkManager_Remove(linkId);
  return err;
}

aErr aLink_Reset(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  aLinkEntryInfo info;
  if (!link || !aLinkManager_Info(id, &info)) return aErrParam;
  std::function<aErr(aStreamRef*)> makeStream;
  if (info.type == aLINKTYPE_USB) {
    makeStream = [&](aStreamRef* stream) {
      return aStream_CreateUSBAt(info.identifier[0], &info.usbLocation, stream);
    };
  } else if (info.type == aLINKTYPE_TCPIP) {
    makeStream = [&](aStreamRef* stream) {
      return aStream_CreateSocket(info.identifier[1], static_cast<uint16_t>(info.identifier[2]),
                                  stream);
    };
  } else if (info.type == aLINKTYPE_SERIAL) {
    makeStream = [&](aStreamRef* stream) {
      return aStream_CreateSerial_Packetized(info.device.c_str(), info.baudIndex, 0, 0, 0, stream);
    };
  } else {
    return aErrParam; // nothing to make the stream from: leave the link as it is
  }

  MutexLock control(link->control);
  if (link->tornDown) return aErrParam;
  aDebugging_Print(aDEBUG_LINK, " aLink_Reset(%u)\n", id);
  sStop(link.get());
  sDestroyQueues(link.get());
  if (link->stream) aStream_Destroy(&link->stream);
  aStreamRef stream = nullptr;
  aErr err = aErrResource;
  for (int attempt = 0; attempt < sRESET_ATTEMPTS; ++attempt) {
    if (attempt) aTime_MSSleep(sRESET_PAUSE_MS);
    err = makeStream(&stream);
    if (err == aErrNone && stream) break;
    if (err == aErrNone) err = aErrResource;
  }
  if (err != aErrNone) {
    // Fresh queues and no stream; the link stays stopped, as a reset that worked would have
    // left it had it not been started.
    sInit(link.get(), nullptr);
    link->status = aLINK_STOPPED;
    aDebugging_Print(aDEBUG_LINK, " aLink_Reset(%u): the stream could not be made again: %u\n", id,
                     err);
    return err;
  }
  err = sInit(link.get(), stream);
  return err == aErrNone ? sStart(link.get()) : err;
}

aErr aLink_ForceRoute(aLinkRef id, uint8_t value) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  return sQueueOut(link.get(), cmdFORCEROUTE, 1, &value);
}

// ---- traffic ---------------------------------------------------------------------------

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  if (!aPacket_IsValid(packet)) return aErrParam;
  if (packet->address == aPACKET_ADDRESS_QUERY && packet->dataSize == 0) {
    link->callerAddressQueryMs = aTime_GetMSTicks();
    ++link->callerAddressQueries;
  }
  // A packet on a running link whose writer is idle with nothing queued goes out at once
  // from this thread (which saves a thread hand-off per request); under the write lock with
  // the queue empty, nothing queued earlier can be overtaken. A failed write is the caller's
  // result: the packet was not sent and is not queued. After a failed write (a peer that
  // stopped reading, a broken connection) callers leave writing to the out-pipe, which keeps
  // what it could not write until the link runs again. With pooled writes the out-pipe
  // keeps the writing, so that bursts go out in batches.
  if (link->running && link->status == aLINK_RUNNING && !link->lastWriteFailed && !link->outHeld &&
      !link->pooled && aPacketFifo_GetLength(link->outgoing.load()) == 0 &&
      link->writeLock.try_lock()) {
    bool written = false;
    aErr err = aErrNone;
    if (link->running && !link->outHeld && aPacketFifo_GetLength(link->outgoing.load()) == 0) {
      uint8_t wire[aPACKET_MAX_WIRE];
      size_t length = 0;
      err = aPacket_GetBytes(packet, wire, sizeof wire, &length);
      // Logged before the write, as the out-pipe does: once the bytes are out the reply can
      // arrive, and the log must show the request first.
      if (err == aErrNone) {
        sLogPacket(link.get(), aPACKETLOG_SENT, packet);
        err = aStream_Write(link->stream, reinterpret_cast<const char*>(wire), length);
      }
      written = true;
      if (err != aErrNone) link->lastWriteFailed = true;
    }
    link->writeLock.unlock();
    if (written) {
      if (err != aErrNone)
        aDebugging_Print(aDEBUG_TRAFFIC, "aLink(%u) write of a packet failed: %u\n", link->id, err);
      return err;
    }
  }
  const aErr err = aPacketFifo_Put(link->outgoing.load(), packet);
  if (err == aErrNone) sWakeOutPipe(link.get());
  return err;
}

aPacket* aLink_GetPacket(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  return link ? aPacketFifo_Get(link->incoming.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef id, unsigned long timeout_ms) {
  aLinkShared link = aLinkManager_Find(id);
  return link ? aPacketFifo_Await(link->incoming.load(), timeout_ms) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, const void* reference) {
  aLinkShared link = aLinkManager_Find(id);
  return link ? aPacketFifo_GetFirst(link->incoming.load(), filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, const void* reference,
                          unsigned long timeout_ms) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link || !filter) return nullptr; // without a filter nothing can ever be accepted
  // A time-out too large for the clock (ULONG_MAX for "no limit") saturates instead of
  // wrapping into a deadline that has already passed.
  const uint64_t start = aTime_GetMSTicks();
  const uint64_t deadline =
      timeout_ms > UINT64_MAX - start ? UINT64_MAX : start + static_cast<uint64_t>(timeout_ms);
  // Waits in slices so that a link that stops running (a stop, a resynchronisation, a read
  // error) ends the wait promptly instead of at the deadline.
  while (link->running && link->status == aLINK_RUNNING) {
    const uint64_t now = aTime_GetMSTicks();
    const uint64_t left = deadline > now ? deadline - now : 0;
    const unsigned long slice = static_cast<unsigned long>(std::min<uint64_t>(left, 100));
    aPacket* packet = aPacketFifo_AwaitFirst(link->incoming.load(), filter, reference, slice);
    if (packet || left == 0) return packet;
  }
  return nullptr;
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, const void* reference) {
  aLinkShared link = aLinkManager_Find(id);
  return link ? aPacketFifo_DrainPackets(link->incoming.load(), filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  aMutex_Lock(link->userFilterMutex);
  link->userFilter = filter;
  link->userFilterReference = filter ? reference : nullptr;
  aMutex_Unlock(link->userFilterMutex);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool enable) {
  aLinkShared link = aLinkManager_Find(id);
  if (!link) return aErrParam;
  link->pooled = enable;
  return aErrNone;
}

uint32_t aLink_GetStatus(aLinkRef id) {
  aLinkShared link = aLinkManager_Find(id);
  return link ? link->status.load() : aLINK_NOSTREAM;
}
