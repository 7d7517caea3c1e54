#include "server/HTTPRequest.h"

#include "app/Log.h"
#include "link/aThreadAnnotations.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// Transfer limits when UPDATER_HTTP_TIMEOUT does not set them: the time allowed to reach the
// server (TCP and TLS), and the time a transfer may go on without moving a single byte.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kStallTimeoutSeconds = 30;
constexpr long kReceiveBuffer = 128 * 1024;
// Largest body room taken on a server's word before any of it arrives.
constexpr unsigned long long kMaxReserve = 64ull << 20;
// Most connections held to the server at once: one for each request of the largest batch the
// updater sends together (ping, current build, build list), for each of the modules a fleet
// update serves at once (8 by default). Transfers past it wait for a connection to be free.
constexpr long kMaxConnections = 3 * 8;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
struct CurlShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// libcurl's process-wide set-up is not safe to run from two threads at once; run it once,
// before the first handle, whichever thread that is on.
void _global_init() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// Whole seconds from the environment variable `name`; 0 when it is unset or not a positive
// number.
long _seconds_from(const char* name) {
  const char* text = getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  long seconds = strtol(text, &end, 10);
  return (*end == '\0' && seconds > 0) ? seconds : 0;
}

long _timeout_override() {
  return _seconds_from("UPDATER_HTTP_TIMEOUT");
}

// Replaces the time bound of every request.
long _total_timeout_override() {
  return _seconds_from("UPDATER_HTTP_TOTAL_TIMEOUT");
}

// A byte count as the manual states limits: whole MiB or KiB where it is one.
std::string _size_text(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

} // namespace

HTTPResponse::HTTPResponse(const char* request) : request(request ? request : "") {}

bool HTTPResponse::process(const char* data, size_t length) {
  if (max_body && (response.size() > max_body || length > max_body - response.size())) {
    over = true;
    return false;
  }
  response.append(data, length);
  return true;
}

void HTTPResponse::set_status(long value) {
  status = value;
}

bool HTTPResponse::reserve(size_t length) {
  if (max_body && length > max_body) {
    over = true;
    return false;
  }
  // A claim beyond what an answer of this protocol holds is left to grow as the bytes
  // actually arrive.
  if (length <= kMaxReserve && length > response.size()) response.reserve(length);
  return true;
}

size_t _rcv_header(char* data, size_t size, size_t count, void* response) {
  size_t length = size * count;
  static const char kName[] = "content-length:";
  const size_t name_length = sizeof kName - 1;
  if (length > name_length && strncasecmp(data, kName, name_length) == 0) {
    // Room for the announced body saves copying it while it grows; a body announced past
    // the answer's bound ends the transfer before any of it arrives. The number is read up
    // to just past the largest room ever taken, which is enough to tell both.
    unsigned long long announced = 0;
    size_t i = name_length;
    while (i < length && (data[i] == ' ' || data[i] == '\t'))
      ++i;
    for (; i < length && data[i] >= '0' && data[i] <= '9' && announced <= kMaxReserve; ++i)
      announced = announced * 10 + static_cast<unsigned>(data[i] - '0');
    if (!static_cast<HTTPResponse*>(response)->reserve(static_cast<size_t>(announced))) return 0;
  }
  return length;
}

size_t _rcv_data(void* data, size_t size, size_t count, void* response) {
  size_t length = size * count;
  const char* bytes = static_cast<const char*>(data);
  // The quoted body is never read past the bytes libcurl handed over.
  int quoted = static_cast<int>(std::min<size_t>(length, 100));
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n",
           static_cast<int>(size), static_cast<int>(count),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu), quoted,
           bytes);
  // A short count ends the transfer: the answer went past its bound.
  size_t taken = static_cast<HTTPResponse*>(response)->process(bytes, length) ? length : 0;
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(taken));
  return taken;
}

std::string HTTPRequest::BuildURL(const char* url,
                                  const std::map<std::string, std::string>& params) {
  std::string built = url ? url : "";
  if (!params.empty()) {
    built += "?";
    for (const auto& [key, value] : params) {
      built += key;
      built += "=";
      built += value;
      built += "&";
    }
  }
  return built;
}

namespace {

using Clock = std::chrono::steady_clock;

// One request: its URL and the bounds on its answer.
struct Request {
  std::string url;
  HTTPLimits limits;
};

// One request of a batch: its easy handle, the response it fills, and how it ended.
struct Transfer {
  explicit Transfer(const Request& request)
      : url(request.url), limits(request.limits), response(request.url.c_str()) {
    response.limit(limits.max_bytes);
    long total = _total_timeout_override();
    if (total) limits.max_seconds = total;
  }
  std::string url;
  HTTPLimits limits;
  HTTPResponse response;
  CurlEasy easy;
  Clock::time_point deadline = Clock::time_point::max(); // set when the transfer starts
  CURLcode result = CURLE_OK;
  bool done = false;
  bool overtime = false; // ended at its deadline
};

bool _server_unreachable(CURLcode result) {
  return result == CURLE_OPERATION_TIMEDOUT || result == CURLE_COULDNT_CONNECT ||
         result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY;
}

// The answer to a request sent ahead of the call that asks for it: the response, or the
// description of the error that kept it from arriving.
struct Prefetched {
  std::optional<HTTPResponse> response;
  std::string error;
  bool limit = false; // the error names a limit the answer went past
};

// Every request of the run goes through one session, so that the run reuses its connections
// to the update server: the multi handle's connection cache holds them open between requests
// (HTTP keep-alive). Requests sent together each get a connection of their own, opened side
// by side, so that they cost one round trip together rather than one each (HTTP/1.1 cannot
// have two answers outstanding on one connection); later requests reuse those connections.
// TLS sessions are kept in a share, so a connection the server closed is resumed without a
// full handshake.
//
// Threads (the workers of a fleet update) send their requests at the same time: each hands its
// transfers to the one multi handle and waits for them; one thread of the session's own moves
// every transfer of every thread while any is under way (and ends when none is). So the
// downloads of several modules run side by side on the shared connections instead of one
// after another.
class Session {
public:
  static Session& get() {
    static Session session;
    return session;
  }

  // Performs the GETs of `requests` together; the responses, or the errors, in order.
  std::vector<Prefetched> perform(const std::vector<Request>& requests) { return run(requests); }

  // Performs the GETs of `requests` together and keeps their answers for the calling thread's
  // later take()s.
  void prefetch(const std::vector<Request>& requests) {
    std::vector<Prefetched> answers = run(requests);
    MutexLock hold(lock);
    // Answers an earlier step of this thread fetched and never took are not kept for a later
    // one; those of other threads stay theirs.
    std::map<std::string, Prefetched>& mine = prefetched[std::this_thread::get_id()];
    mine.clear();
    for (size_t i = 0; i < requests.size(); ++i)
      mine[requests[i].url] = std::move(answers[i]);
  }

  // The answer the calling thread fetched ahead for `url`, once.
  std::optional<Prefetched> take(const std::string& url) {
    MutexLock hold(lock);
    auto owner = prefetched.find(std::this_thread::get_id());
    if (owner == prefetched.end()) return std::nullopt;
    auto found = owner->second.find(url);
    if (found == owner->second.end()) return std::nullopt;
    Prefetched answer = std::move(found->second);
    owner->second.erase(found);
    if (owner->second.empty()) prefetched.erase(owner);
    return answer;
  }

private:
  Session() {
    _global_init();
    multi.reset(curl_multi_init());
    wake = multi.get();
    share.reset(curl_share_init());
    if (multi) {
      curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    }
    if (share) {
      // Transfers are set up on their own threads while the driving thread uses the share.
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, share_lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, share_unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }

  static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* session) {
    static_cast<Session*>(session)->share_locks[share_slot(data)].lock();
  }
  static void share_unlock(CURL*, curl_lock_data data, void* session) {
    static_cast<Session*>(session)->share_locks[share_slot(data)].unlock();
  }
  static size_t share_slot(curl_lock_data data) {
    return std::min<size_t>(static_cast<size_t>(data), kShareSlots - 1);
  }

  // Sets the options of one transfer; the first failing option's code.
  CURLcode configure(Transfer& t) {
    long override_seconds = _timeout_override();
    long connect_timeout = override_seconds ? override_seconds : kConnectTimeoutSeconds;
    long stall_timeout = override_seconds ? override_seconds : kStallTimeoutSeconds;
    const char* ca_file = getenv("UPDATER_CA_FILE");

    CURL* h = t.easy.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _rcv_header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK && ca_file && *ca_file) rc = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Time-outs without signals: requests run on several threads.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Builds arrive as one long line; large reads keep the transfer to few system calls.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_timeout);
    // Requests sent together do not wait to learn whether the first connection can carry
    // them all (HTTP/2): a connection opened beside it costs no extra round trip, waiting does.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
    if (rc == CURLE_OK && share) rc = curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    return rc;
  }

  bool all_done(const std::vector<std::unique_ptr<Transfer>>& transfers) REQUIRES(lock) {
    return std::all_of(transfers.begin(), transfers.end(),
                       [](const std::unique_ptr<Transfer>& t) { return t->done; });
  }

  // Ends transfer `t` with `result`: out of the multi handle first, so that its thread may
  // release it as soon as it sees it done.
  void end(Transfer* t, CURLcode result, bool overtime) REQUIRES(drive) {
    curl_multi_remove_handle(multi.get(), t->easy.get());
    active.erase(std::remove(active.begin(), active.end(), t), active.end());
    MutexLock hold(lock);
    t->result = result;
    t->overtime = overtime;
    t->done = true;
    changed.notify_all();
  }

  // The session's transfer thread: moves every transfer in the multi handle, those handed in
  // meanwhile too, until none is left.
  void drive_all() {
    MutexLock driving(drive);
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        MutexLock hold(lock);
        fresh.swap(incoming);
        if (fresh.empty() && active.empty()) {
          driver_running = false;
          return;
        }
      }
      for (Transfer* t : fresh) {
        if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) {
          MutexLock hold(lock);
          t->result = CURLE_FAILED_INIT;
          t->done = true;
          changed.notify_all();
          continue;
        }
        if (t->limits.max_seconds > 0)
          t->deadline = Clock::now() + std::chrono::seconds(t->limits.max_seconds);
        active.push_back(t);
      }

      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode result = message->data.result;
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        Transfer* t = reinterpret_cast<Transfer*>(owner);
        if (t != nullptr && std::find(active.begin(), active.end(), t) != active.end())
          end(t, result, false);
        // A server that cannot be reached, or stopped answering, is not waited for again by
        // each request queued behind the one that found out.
        if (_server_unreachable(result))
          while (!active.empty())
            end(active.front(), result, false);
      }
      if (mc != CURLM_OK)
        while (!active.empty())
          end(active.front(), CURLE_FAILED_INIT, false);
      // A transfer past its deadline ends there, however steadily its bytes arrive; the
      // others go on.
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      for (Transfer* t : std::vector<Transfer*>(active)) {
        if (now >= t->deadline)
          end(t, CURLE_OPERATION_TIMEDOUT, true);
        else
          next = std::min(next, t->deadline);
      }
      if (active.empty()) continue; // ends the thread unless more were handed in
      // Every transfer carries its own time-outs, so this wait always ends; a thread that
      // hands in a transfer wakes it.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      curl_multi_poll(multi.get(), nullptr, 0,
                      static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
  }

  std::vector<Prefetched> run(const std::vector<Request>& requests) {
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<Prefetched> answers(requests.size());
    std::vector<Transfer*> handed;
    for (size_t i = 0; i < requests.size(); ++i) {
      auto t = std::make_unique<Transfer>(requests[i]);
      t->easy.reset(curl_easy_init());
      if (!t->easy || !wake) {
        answers[i].error = "Could not create curl instance";
        t->done = true;
      } else {
        t->result = configure(*t);
        if (t->result == CURLE_OK) {
          Log::log(DEBUG_ServerComm, "GET(%s)\n", t->url.c_str());
          handed.push_back(t.get());
        } else {
          t->done = true;
        }
      }
      transfers.push_back(std::move(t));
    }
    {
      MutexLock hold(lock);
      incoming.insert(incoming.end(), handed.begin(), handed.end());
      if (!handed.empty() && !driver_running) {
        // The last transfer thread has ended, or is ending now that it found nothing left.
        if (driver.joinable()) driver.join();
        try {
          driver = std::thread(&Session::drive_all, this);
          driver_running = true;
        } catch (const std::system_error&) {
          // Taken back: they were the last handed in.
          incoming.resize(incoming.size() - handed.size());
          for (Transfer* t : handed) {
            t->result = CURLE_FAILED_INIT;
            t->done = true;
          }
        }
      }
    }
    if (!handed.empty()) curl_multi_wakeup(wake);
    {
      MutexLock hold(lock);
      // Every transfer carries its own time-outs, so this wait ends.
      while (!all_done(transfers))
        hold.waitUntil(changed, Clock::now() + std::chrono::seconds(1));
    }

    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = *transfers[i];
      if (!t.easy) continue;
      if (t.overtime || t.response.over_limit()) {
        const std::string answer = t.limits.answer ? t.limits.answer : "answer";
        answers[i].error = t.overtime
                               ? "The server's " + answer + " took longer than the time limit of " +
                                     std::to_string(t.limits.max_seconds) + " s"
                               : "The server's " + answer + " exceeds the size limit of " +
                                     _size_text(t.limits.max_bytes);
        answers[i].limit = true;
        Log::log(DEBUG_ServerComm, "GET(%s): %s\n", t.url.c_str(), answers[i].error.c_str());
        continue;
      }
      long status = 0;
      CURLcode rc = t.result;
      if (rc == CURLE_OK) rc = curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK) {
        answers[i].error = curl_easy_strerror(rc);
        continue;
      }
      t.response.set_status(status);
      answers[i].response = std::move(t.response);
    }
    return answers;
  }

  static constexpr size_t kShareSlots = 8; // curl_lock_data values used, and a spare
  std::mutex share_locks[kShareSlots];

  ~Session() {
    // No transfer is under way once the callers have gone: the thread ends by itself.
    if (driver.joinable()) driver.join();
  }

  // Held by the thread that moves the transfers; guards the multi handle's use.
  Mutex drive;
  CurlMulti multi GUARDED_BY(drive);
  std::vector<Transfer*> active GUARDED_BY(drive); // in the multi handle
  CURLM* wake = nullptr; // the multi handle, for curl_multi_wakeup(), which any thread may call
  CurlShare share;       // set up once; its data are guarded by share_locks

  Mutex lock; // guards the fields below, and each transfer's `done` and what it is told with it
  std::condition_variable changed;                  // a transfer ended
  std::vector<Transfer*> incoming GUARDED_BY(lock); // handed in, not yet in the multi handle
  bool driver_running GUARDED_BY(lock) = false;     // `driver` moves transfers
  std::thread driver GUARDED_BY(lock);              // the session's transfer thread
  // Fetched ahead, by thread and URL.
  std::map<std::thread::id, std::map<std::string, Prefetched>> prefetched GUARDED_BY(lock);
};

} // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params,
                              const HTTPLimits& limits) {
  std::string built = BuildURL(url, params);
  std::optional<Prefetched> answer = Session::get().take(built);
  if (!answer) answer = std::move(Session::get().perform({Request{built, limits}}).front());
  if (!answer->response) {
    if (answer->limit) throw HTTPLimitError(answer->error);
    throw std::runtime_error(answer->error);
  }
  return std::move(*answer->response);
}

void HTTPRequest::Prefetch(const char* url, const std::vector<Ahead>& requests) {
  std::vector<Request> built;
  for (const Ahead& request : requests)
    built.push_back(Request{BuildURL(url, request.params), request.limits});
  Session::get().prefetch(built);
}
