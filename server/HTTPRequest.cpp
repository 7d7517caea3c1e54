#include "server/HTTPRequest.h"

#include "app/Log.h"
#include "link/aThreadAnnotations.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <strings.h>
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
// updater sends together (ping, current build, build list).
constexpr long kMaxConnections = 3;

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

long _timeout_override() {
  const char* text = getenv("UPDATER_HTTP_TIMEOUT");
  if (!text || !*text) return 0;
  char* end = nullptr;
  long seconds = strtol(text, &end, 10);
  return (*end == '\0' && seconds > 0) ? seconds : 0;
}

} // namespace

HTTPResponse::HTTPResponse(const char* request) : request(request ? request : "") {}

void HTTPResponse::process(const char* data, size_t length) {
  response.append(data, length);
}

void HTTPResponse::set_status(long value) {
  status = value;
}

void HTTPResponse::reserve(size_t length) {
  if (length > response.size()) response.reserve(length);
}

size_t _rcv_header(char* data, size_t size, size_t count, void* response) {
  size_t length = size * count;
  static const char kName[] = "content-length:";
  const size_t name_length = sizeof kName - 1;
  if (length > name_length && strncasecmp(data, kName, name_length) == 0) {
    // Room for the announced body saves copying it while it grows; a claim beyond what an
    // answer of this protocol holds is left to grow as the bytes actually arrive.
    unsigned long long announced = 0;
    size_t i = name_length;
    while (i < length && (data[i] == ' ' || data[i] == '\t'))
      ++i;
    for (; i < length && data[i] >= '0' && data[i] <= '9' && announced <= kMaxReserve; ++i)
      announced = announced * 10 + static_cast<unsigned>(data[i] - '0');
    if (announced <= kMaxReserve)
      static_cast<HTTPResponse*>(response)->reserve(static_cast<size_t>(announced));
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
  static_cast<HTTPResponse*>(response)->process(bytes, length);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
  return length;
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

// One request of a batch: its easy handle, the response it fills, and how it ended.
struct Transfer {
  explicit Transfer(const std::string& address) : url(address), response(address.c_str()) {}
  std::string url;
  HTTPResponse response;
  CurlEasy easy;
  CURLcode result = CURLE_OK;
  bool done = false;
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
};

// Every request of the run goes through one session, so that the run reuses its connections
// to the update server: the multi handle's connection cache holds them open between requests
// (HTTP keep-alive). Requests sent together each get a connection of their own, opened side
// by side, so that they cost one round trip together rather than one each (HTTP/1.1 cannot
// have two answers outstanding on one connection); later requests reuse those connections.
// TLS sessions are kept in a share, so a connection the server closed is resumed without a
// full handshake.
class Session {
public:
  static Session& get() {
    static Session session;
    return session;
  }

  // Performs the GETs of `urls` together; the responses, or the errors, in order.
  std::vector<Prefetched> perform(const std::vector<std::string>& urls) {
    MutexLock hold(lock);
    return run(urls);
  }

  // Performs the GETs of `urls` together and keeps their answers for later take()s.
  void prefetch(const std::vector<std::string>& urls) {
    MutexLock hold(lock);
    std::vector<Prefetched> answers = run(urls);
    // Answers an earlier step fetched and never took are not kept for a later one.
    prefetched.clear();
    for (size_t i = 0; i < urls.size(); ++i)
      prefetched[urls[i]] = std::move(answers[i]);
  }

  // The answer fetched ahead for `url`, once.
  std::optional<Prefetched> take(const std::string& url) {
    MutexLock hold(lock);
    auto found = prefetched.find(url);
    if (found == prefetched.end()) return std::nullopt;
    Prefetched answer = std::move(found->second);
    prefetched.erase(found);
    return answer;
  }

private:
  Session() {
    _global_init();
    multi.reset(curl_multi_init());
    share.reset(curl_share_init());
    if (multi) {
      curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    }
    if (share) {
      // Used only under `lock`, so the share needs no locks of its own.
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }

  // Sets the options of one transfer; the first failing option's code.
  CURLcode configure(Transfer& t) REQUIRES(lock) {
    long override_seconds = _timeout_override();
    long connect_timeout = override_seconds ? override_seconds : kConnectTimeoutSeconds;
    long stall_timeout = override_seconds ? override_seconds : kStallTimeoutSeconds;
    const char* ca_file = getenv("UPDATER_CA_FILE");

    CURL* h = t.easy.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _rcv_header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.response);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK && ca_file && *ca_file) rc = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Time-outs without signals: requests may run on a worker thread.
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

  std::vector<Prefetched> run(const std::vector<std::string>& urls) REQUIRES(lock) {
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<Prefetched> answers(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      auto t = std::make_unique<Transfer>(urls[i]);
      t->easy.reset(curl_easy_init());
      if (!t->easy || !multi) {
        answers[i].error = "Could not create curl instance";
        t->done = true;
      } else {
        t->result = configure(*t);
        if (t->result == CURLE_OK) {
          Log::log(DEBUG_ServerComm, "GET(%s)\n", t->url.c_str());
          if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK)
            t->result = CURLE_FAILED_INIT;
        }
        if (t->result != CURLE_OK) t->done = true;
      }
      transfers.push_back(std::move(t));
    }

    int running = 0;
    for (;;) {
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode result = message->data.result;
        for (auto& t : transfers) {
          if (t->easy.get() == message->easy_handle && !t->done) {
            t->result = result;
            t->done = true;
          }
        }
        // A server that cannot be reached, or stopped answering, is not waited for again by
        // each request queued behind the one that found out.
        if (_server_unreachable(result)) {
          for (auto& t : transfers)
            if (!t->done) {
              t->result = result;
              t->done = true;
            }
        }
      }
      if (mc != CURLM_OK) {
        for (auto& t : transfers)
          if (!t->done) {
            t->result = CURLE_FAILED_INIT;
            t->done = true;
          }
      }
      bool pending = std::any_of(transfers.begin(), transfers.end(),
                                 [](const std::unique_ptr<Transfer>& t) { return !t->done; });
      if (!pending) break;
      // Every transfer carries its own time-outs, so this wait always ends.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }

    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = *transfers[i];
      if (!t.easy) continue;
      curl_multi_remove_handle(multi.get(), t.easy.get());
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

  Mutex lock; // guards every member below; one batch of transfers at a time
  CurlMulti multi GUARDED_BY(lock);
  CurlShare share GUARDED_BY(lock);
  std::map<std::string, Prefetched> prefetched GUARDED_BY(lock); // fetched ahead, by URL
};

} // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params) {
  std::string built = BuildURL(url, params);
  std::optional<Prefetched> answer = Session::get().take(built);
  if (!answer) answer = std::move(Session::get().perform({built}).front());
  if (!answer->response) throw std::runtime_error(answer->error);
  return std::move(*answer->response);
}

void HTTPRequest::Prefetch(const char* url,
                           const std::vector<std::map<std::string, std::string>>& requests) {
  std::vector<std::string> urls;
  for (const auto& params : requests)
    urls.push_back(BuildURL(url, params));
  Session::get().prefetch(urls);
}
