#pragma once
/// @file
/// The link server's broker without its sockets: it decides whose turn it is at the module.
/// Fed what happened (a client's frame came, a client is gone, the module answered, a
/// request could not be put on the device link, time passed, a flush was asked for), it
/// keeps each client's requests in a queue of its own (a few per client; more are refused),
/// lets the clients take turns at the module one request at a time, collects multi-packet
/// UEI bytes writes so that they reach the module back to back, gathers stream packets for
/// the clients that enabled streaming, and counts what it refused. What it decides comes out
/// as actions (put these packets on the device link, send this frame to that client), which
/// the server's ZeroMQ front end carries out, reporting back a put that failed or a client
/// it could no longer reach.
///
/// Threads: every call but routeReply() comes from one thread, the server's broker thread
/// (or a test); routeReply() comes from the device link's in-pipe thread, and the request at
/// the module, which both see, is guarded by a lock of the broker's own.

#include "link/aPacket.h"
#include "link/aThreadAnnotations.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

/** The link server's broker: the clients' queues and turns at the module, reply routing,
 *  bytes-write pools and stream batches, without sockets or threads of its own. */
class aServerBroker {
public:
  /** The broker's clock; every event carries the time it happened on it. */
  using Clock = std::chrono::steady_clock;
  /** A time on the broker's clock. */
  using TimePoint = Clock::time_point;

  /** The broker's bounds. */
  struct Limits {
    /** Requests a client may have waiting (besides the one at the module); more are refused. */
    size_t maxQueuedPerClient = 8;
    /** How long the reply to a request (each packet of it) is awaited. */
    std::chrono::milliseconds replyWait{2000};
    /** Client packets a bytes-write pool survives without being finished. */
    int poolTtlMessages = 2000;
    /** How long a bytes-write pool survives without a new chunk. */
    std::chrono::milliseconds poolTtlTime{5000};
    /** A stream batch goes out once it holds more than this many bytes ... */
    size_t streamBatchLimit = 4065;
    /** ... or this long after its first packet, whether or not a heartbeat passes. */
    std::chrono::milliseconds streamBatchDelay{10};
  };

  /** Something the broker decided, for the front end to carry out. */
  struct Action {
    /** What to do. */
    enum class Kind {
      ToModule, ///< put `packets` on the device link, in order and back to back
      ToClient, ///< send `frame` to `client` (a stream batch; one try, the front end may drop it)
    };
    Kind kind = Kind::ToModule; ///< what to do
    /** ToClient: the client sent to. ToModule: the client whose request it is. */
    std::string client;
    /** ToModule: the request's ticket when its reply is awaited (a failed put is reported
     *  with it through notDelivered()); 0 when no reply is awaited. */
    uint32_t ticket = 0;
    std::vector<aPacket> packets; ///< ToModule: the packets
    std::vector<uint8_t> frame;   ///< ToClient: the frame
  };

  /** What became of a reply packet the front end took for the request at the module. */
  enum class ReplyOutcome : uint8_t {
    Delivered = 0,   ///< handed to its client
    Dropped = 1,     ///< not handed (the client was forgotten, or had no room)
    Unreachable = 2, ///< the client is gone
  };

  /** Where a packet from the module goes (routeReply()). */
  struct Route {
    uint32_t ticket = 0;  ///< the request it answers
    std::string client;   ///< the client that asked
    bool deliver = false; ///< false when that client was forgotten: the reply goes to nobody
  };

  /** A broker with nothing queued. @param limits its bounds. */
  explicit aServerBroker(const Limits& limits);
  /** A broker with the default bounds. */
  aServerBroker() : aServerBroker(Limits()) {}
  aServerBroker(const aServerBroker&) = delete;
  aServerBroker& operator=(const aServerBroker&) = delete;

  // ---- events of the broker's thread ---------------------------------------------------

  /**
   * A client's frame of one or more wire packets arrived. A frame that is not whole packets
   * within the frame limits is refused whole and counted; otherwise each packet is a request
   * (queued, or refused past the client's bound), a stream enable, a bytes chunk for the
   * client's pool, or a blocked route command from a remote client.
   * @param client the client's identity (the ROUTER's identity frame).
   * @param frame the frame's bytes (may be null when `size` is 0).
   * @param size the frame's size.
   * @param now when it arrived.
   */
  void clientFrame(const std::string& client, const uint8_t* frame, size_t size, TimePoint now);
  /**
   * A client message that is not an identity and one frame arrived; it is counted as a
   * refused frame.
   * @param parts how many parts it had.
   */
  void refuseMessage(size_t parts);
  /**
   * A client can no longer be reached (a send to it found no such client): everything kept
   * for it goes; a request of it at the module stays there, its reply going to nobody.
   * @param client the client's identity.
   */
  void clientGone(const std::string& client);
  /**
   * The front end took a packet from the module for the request at the module
   * (routeReply()) and handed it on, or could not. Ends the request unless the packet is a
   * full UEI bytes chunk with more to follow (the reply wait then starts again).
   * @param ticket the request's ticket (Route::ticket); a stale ticket is ignored.
   * @param reply the packet.
   * @param outcome what became of it; Unreachable forgets the client.
   * @param now when.
   */
  void replyHandled(uint32_t ticket, const aPacket& reply, ReplyOutcome outcome, TimePoint now);
  /**
   * A ToModule action that awaits a reply could not be put on the device link: the module is
   * free for the next request.
   * @param ticket the action's ticket; a stale ticket is ignored.
   * @param now when.
   */
  void notDelivered(uint32_t ticket, TimePoint now);
  /**
   * A stream packet came from the module: it joins the batch for the streaming clients,
   * which goes out once it holds more than Limits::streamBatchLimit bytes.
   * @param wire the packet's wire form (address, length, data).
   * @param size its size.
   * @param now when it came (the batch's deadline counts from its first packet).
   */
  void streamPacket(const uint8_t* wire, size_t size, TimePoint now);
  /** A heartbeat passed on the device link: the stream batch goes out. */
  void heartbeat();
  /** The flush command: forgets every client waiting for a reply. A request already at the
   *  module stays there until its reply or its time-out (its reply going to nobody), so that
   *  its late reply cannot be taken for the next request's. */
  void flush();
  /**
   * Time passed: a request whose reply did not come within Limits::replyWait is dropped and
   * the next one goes; a stream batch past its deadline goes out; pools that went quiet for
   * Limits::poolTtlTime go.
   * @param now the time.
   */
  void tick(TimePoint now);

  /** The actions decided since the last call, in the order they are to be carried out.
   *  @return the actions; empty when there are none. */
  std::vector<Action> takeActions();
  /**
   * The next time tick() has something to do for a request or a stream batch.
   * @param when receives it.
   * @return false when nothing waits on time (`*when` untouched).
   */
  bool nextDeadline(TimePoint* when) const;

  /** @return the requests waiting for a reply, the one at the module included. */
  size_t waiting() const;
  /** @return the bytes writes being collected. */
  size_t pools() const { return m_pools.size(); }
  /** @return the clients receiving streamed values. */
  size_t streaming() const { return m_streaming.size(); }
  /** @return the requests refused so far because their client had too many waiting. */
  size_t refusedRequests() const { return m_refusedRequests; }
  /** @return the client frames and messages refused whole so far. */
  size_t refusedFrames() const { return m_refusedFrames; }

  // ---- the device link's in-pipe thread ------------------------------------------------

  /**
   * Whether a packet from the module answers the request at the module, and for whom. The
   * last packet of the reply (any but a full UEI bytes chunk with more to follow) ends the
   * match: a later packet is nobody's.
   * @param packet the packet from the module.
   * @param route receives where it goes when it is a reply.
   * @return true when it answers the request at the module.
   */
  bool routeReply(const aPacket& packet, Route* route) EXCLUDES(m_flightLock);

private:
  // A request of one client: one packet, or a whole UEI bytes write that goes to the module
  // back to back. The last packet is the one the module answers.
  struct Job {
    std::vector<aPacket> packets;
    bool wantsReply = false;
  };
  // A UEI bytes write collected from one client until its last chunk has come.
  struct Pool {
    std::string client;
    std::vector<aPacket> packets;
    uint8_t lastSequence = 0;
    int ttl = 0;
    TimePoint touched;
  };
  // The request at the module as the in-pipe thread sees it: armed when the request is
  // handed out to go to the module, ended by its last reply packet (routeReply) or when the
  // broker stops waiting.
  struct Flight {
    bool active = false;
    uint32_t ticket = 0;
    aPacket request{};
    std::string client;
    bool deliver = false; // false once the broker has forgotten the client
  };

  uint32_t newTicket();
  void forget(const std::string& client);
  void orphan();
  void enqueue(const std::string& client, Job job);
  void release();
  void abandon();
  void dispatch(TimePoint now);
  void start(const std::string& client, Job job, TimePoint now);
  void agePools(TimePoint now);
  bool pool(const std::string& client, const aPacket& packet, TimePoint now);
  void clientPacket(const std::string& client, const aPacket& packet, TimePoint now);
  void flushStream();

  const Limits m_limits;
  std::vector<Action> m_actions;

  // Requests wait in one queue per client and go to the module one at a time, the clients
  // taking turns, so that a client with many requests delays another's by at most the one
  // request already at the module.
  uint32_t m_nextTicket = 0;
  std::map<std::string, std::deque<Job>> m_queues; // per client, oldest first; never empty
  std::deque<std::string> m_turns;                 // clients with queued requests, next first
  std::string m_nextTurn; // the client at the module, when it has more requests queued
  // The request at the module, if any: its ticket, its client (when still waiting), and
  // until when the next reply packet is awaited.
  bool m_busy = false;
  uint32_t m_ticket = 0;
  std::string m_client;
  bool m_orphaned = false; // the client was forgotten: its reply goes to nobody
  TimePoint m_deadline;

  std::vector<std::string> m_streaming; // clients that enabled streaming
  std::vector<Pool> m_pools;
  // Stream packets gathered for the streaming clients, and when they must go out.
  std::vector<uint8_t> m_streamBatch;
  TimePoint m_streamDeadline;

  size_t m_refusedRequests = 0;
  size_t m_refusedFrames = 0;

  Mutex m_flightLock;
  Flight m_flight GUARDED_BY(m_flightLock);
};
