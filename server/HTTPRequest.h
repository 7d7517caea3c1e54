#pragma once
// One HTTP or HTTPS GET to the update server: the parameters travel in the query string and
// the answer is a text body.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Bounds on one answer. A request whose answer goes past either fails with HTTPLimitError,
// whatever the server goes on sending.
struct HTTPLimits {
  const char* answer = "answer"; // what the answer is, for the message ("build list")
  size_t max_bytes = 0;          // body bytes at most; 0: no bound
  long max_seconds = 0;          // seconds from the request's start to its end; 0: no bound
};

// A request failed because its answer went past one of its HTTPLimits; what() names the
// limit in words for the user.
class HTTPLimitError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The outcome of one GET: the URL that was requested, the HTTP status (0 until the
// transfer has completed) and the body exactly as received.
class HTTPResponse {
public:
  explicit HTTPResponse(const char* request);

  // Appends `length` bytes of body; false, appending nothing, when the body would grow past
  // the bound set with limit().
  bool process(const char* data, size_t length);
  // Makes room for a body of `length` bytes announced by the server; false, making none,
  // when that is past the bound.
  bool reserve(size_t length);
  // Bounds the body to `max_bytes` (0: no bound).
  void limit(size_t max_bytes) { max_body = max_bytes; }
  // True once the body was refused bytes for going past its bound.
  bool over_limit() const { return over; }
  void set_status(long status);

  const char* get_response() const { return response.c_str(); }
  const std::string& get_body() const { return response; }
  long get_status() const { return status; }
  const char* get_request() const { return request.c_str(); }
  // Moves the body out, leaving the response's body empty.
  std::string take_body() { return std::move(response); }

private:
  std::string request;
  long status = 0;
  std::string response;
  size_t max_body = 0;
  bool over = false;
};

class HTTPRequest {
public:
  // Performs one GET of `url` with `params` appended as "?key=value&key=value&" in key order,
  // unencoded (callers encode what needs it). Every status counts as a completed transfer;
  // throws std::runtime_error when no transfer could be made (libcurl's description of the
  // error).
  //
  // Certificates of HTTPS servers are verified against the system's authorities, or against
  // the PEM file named by the environment variable UPDATER_CA_FILE when it is set. A
  // connection must be made within the connect time-out, and a transfer that moves no byte
  // for the stall time-out is aborted; UPDATER_HTTP_TIMEOUT (seconds) sets both. An answer
  // that goes past `limits` ends the transfer and throws HTTPLimitError;
  // UPDATER_HTTP_TOTAL_TIMEOUT (seconds) replaces every request's time bound.
  //
  // The requests of a run reuse the connections to the server, kept open between them.
  // Threads may call it at the same time: their requests run side by side.
  static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params,
                          const HTTPLimits& limits = {});

  // One request sent ahead: its parameters and the bounds on its answer.
  struct Ahead {
    std::map<std::string, std::string> params;
    HTTPLimits limits;
  };
  // Sends the GETs of `requests` (parameter maps for `url`) together, ahead of the calls that
  // will ask for them, each on a connection of its own opened side by side with the others
  // (or on one kept from an earlier batch), so that they take one round trip together. The
  // next GET of each of these URLs on the same thread takes its answer (or its error) from
  // here instead of the network, once; the answers another thread fetched ahead stay its own.
  static void Prefetch(const char* url, const std::vector<Ahead>& requests);

  // Builds the URL that GET requests.
  static std::string BuildURL(const char* url, const std::map<std::string, std::string>& params);
};

// The libcurl write callback: appends size * count bytes to the HTTPResponse `response`
// (none, ending the transfer, past the response's bound).
size_t _rcv_data(void* data, size_t size, size_t count, void* response);
// The libcurl header callback: reserves room for the body a Content-Length header announces,
// and ends the transfer when that is past the response's bound.
size_t _rcv_header(char* data, size_t size, size_t count, void* response);
