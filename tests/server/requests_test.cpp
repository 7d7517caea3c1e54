/*
 * Tests the update-server request functions and the HTTP transport against a local server started
 * for each test. One table of operations (name, op code, call, expected query) drives the query
 * checks, the raw-answer parsing table and the fault runs. Each call writes into an Outputs whose
 * fields start at sentinels, so a test can tell which outputs a call touched. Every fixture test
 * runs with UPDATER_HTTP_TIMEOUT at 20 seconds, lowered only for the hanging-server fault.
 */
#include "tests/support/LogCapture.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"

#include "app/Log.h"

#include "tests/support/LocalUpdateServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

const unsigned kSerial = 0x40F5849A;
// These four words, written as eight-digit hex joined by spaces, are the key of the "recovery"
// entry in kDevices.
const unsigned kFingerprint[4] = {1, 2, 0xABCDEF00, 0xFFFFFFFF};

const char* kDevices = R"({
  "devices": {"40F5849A": {"builds": {"99528558": "2.10.5", "100": "1.2.3"},
                           "current": "99528558", "firmware": "2.10.5",
                           "token": "aaa.bbb.ccc"}},
  "recovery": {"00000001 00000002 ABCDEF00 FFFFFFFF": {"serial": "DEADDEAD", "build": "0x10"}}
})";

// Inserts before the last closing brace, so "fault" becomes a top-level key beside "devices" and
// "recovery": kind "404" ends the text with `, "fault": {"kind": "404"}}`.
std::string with_fault(const std::string& kind) {
  std::string json = kDevices;
  json.insert(json.rfind('}'), R"(, "fault": {"kind": ")" + kind + "\"}");
  return json;
}

// The bytes of a build whose base64 text is long enough to arrive in several pieces.
std::string build_bytes(size_t size) {
  // A fixed formula, so decode results can be compared with a second call of the same size.
  std::string bytes;
  for (size_t i = 0; i < size; ++i)
    bytes.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  return bytes;
}

std::string decode(const std::string& text, bool& ok) {
  size_t length = 0;
  // A null return means the text did not decode; the buffer is released with free, and free of
  // null does nothing.
  unsigned char* raw = base64_decode(text.data(), text.size(), &length);
  ok = raw != nullptr;
  std::string out = raw ? std::string(reinterpret_cast<char*>(raw), length) : "";
  free(raw);
  return out;
}

// Every operation once, with the outputs that a successful call gives against kDevices.
struct Outputs {
  // Sentinels: "unset", the stale map entry and 7 show whether a call wrote, cleared or left each
  // output.
  std::string build = "unset", firmware = "unset", body = "unset", token = "unset";
  std::map<std::string, std::string> builds = {{"stale", "entry"}};
  unsigned serial = 7, build_number = 7;
};

struct Operation {
  const char* name;
  const char* op;
  std::function<bool(const char*, Outputs&)> call;
  // Expected query: keys in sorted order, each pair followed by '&'.
  std::string query;
};

std::vector<Operation> operations() {
  return {
      {"ping", "hi", [](const char* url, Outputs&) { return UpdateServerRequest::ping(url); },
       "op=hi&rv=2&"},
      {"QueryBuild", "qu",
       [](const char* url, Outputs& o) {
         return UpdateServerRequest::QueryBuild(kSerial, o.build, o.firmware, url);
       },
       "op=qu&sn=40F5849A&"},
      {"GetBuild", "bird",
       [](const char* url, Outputs& o) {
         return UpdateServerRequest::GetBuild(kSerial, "2.10.5", "99528558", o.body, url, false);
       },
       "bld=99528558&fw=2.10.5&no_cal=false&op=bird&sn=40F5849A&"},
      {"GetBuildList", "builds",
       [](const char* url, Outputs& o) {
         return UpdateServerRequest::GetBuildList(kSerial, o.builds, url);
       },
       "op=builds&sn=40F5849A&"},
      {"GetRecoveryInfo", "fix",
       [](const char* url, Outputs& o) {
         unsigned fp[4] = {kFingerprint[0], kFingerprint[1], kFingerprint[2], kFingerprint[3]};
         // The fingerprint goes out as one fp value, its spaces percent-encoded as %20, with
         // brief=true.
         return UpdateServerRequest::GetRecoveryInfo(fp, &o.serial, &o.build_number, url);
       },
       "brief=true&fp=00000001%2000000002%20ABCDEF00%20FFFFFFFF&op=fix&"},
      {"GetDeviceJWT", "ent_jwt",
       [](const char* url, Outputs& o) {
         return UpdateServerRequest::GetDeviceJWT(kSerial, o.token, url);
       },
       "json=false&op=ent_jwt&sn=40F5849A&"},
  };
}

class ServerRequests : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("UPDATER_HTTP_TIMEOUT", "20", 1);
    server_ = std::make_unique<LocalUpdateServer>();
    server_->set_config(kDevices);
    // 200000 bytes give about 266668 base64 characters, enough to arrive in several pieces.
    server_->add_build("40F5849A", "99528558", build_bytes(200000));
  }
  void TearDown() override { unsetenv("UPDATER_HTTP_TIMEOUT"); }

  std::unique_ptr<LocalUpdateServer> server_;
};

} // namespace

TEST_F(ServerRequests, EachOperationSendsItsQueryAndReadsTheAnswer) {
  std::string url = server_->url();
  for (const Operation& op : operations()) {
    // Cleared per operation so each query list holds only that call's request.
    server_->clear_requests();
    Outputs o;
    EXPECT_TRUE(op.call(url.c_str(), o)) << op.name;
    EXPECT_EQ(server_->queries(), std::vector<std::string>{op.query}) << op.name;
  }
  // One shared Outputs collects every operation's values; the recovery build "0x10" comes back as
  // 16.
  Outputs o;
  for (const Operation& op : operations())
    op.call(url.c_str(), o);
  EXPECT_EQ(o.build, "99528558");
  EXPECT_EQ(o.firmware, "2.10.5");
  bool ok = false;
  EXPECT_EQ(decode(o.body, ok), build_bytes(200000));
  EXPECT_TRUE(ok);
  EXPECT_EQ(o.builds,
            (std::map<std::string, std::string>{{"99528558", "2.10.5"}, {"100", "1.2.3"}}));
  EXPECT_EQ(o.serial, 0xDEADDEADu);
  EXPECT_EQ(o.build_number, 16u);
  EXPECT_EQ(o.token, "aaa.bbb.ccc");
}

TEST_F(ServerRequests, FirmwareIdentifierFromAnAnswerIsPercentEncoded) {
  std::string body;
  // Space, &, = and / are percent-encoded while . ~ _ - stay, so "&op=x" cannot become a separate
  // parameter: "2.1 &op=x/../~_-" is sent as "2.1%20%26op%3Dx%2F..%2F~_-".
  UpdateServerRequest::GetBuild(kSerial, "2.1 &op=x/../~_-", "5", body, server_->url().c_str(),
                                true);
  EXPECT_EQ(server_->queries(),
            std::vector<std::string>{"bld=5&fw=2.1%20%26op%3Dx%2F..%2F~_-&no_cal=true&op=bird&"
                                     "sn=40F5849A&"});
}

// How answers are read: one table over the operations, each row one raw answer body.
TEST_F(ServerRequests, AnswerParsing) {
  struct Row {
    const char* op;
    std::string raw;
    bool result;
    std::function<void(const Outputs&)> check;
  };
  using M = std::map<std::string, std::string>;
  // The expected values pin the rules: ping accepts "okay" but not "o"; a build list keeps the
  // first of duplicate keys, drops an empty key and the line "x", gives a bare number an empty
  // version and trims a trailing carriage return; and the builds map is emptied even when the
  // answer fails.
  const Row rows[] = {
      {"hi", "okay\n", true, nullptr},
      {"hi", "\n\nok\n", true, nullptr}, // empty lines are skipped
      {"hi", "error\nok\n", false, nullptr},
      {"hi", "", false, nullptr},
      {"hi", "o", false, nullptr},
      {"qu", "ok\r\n123\r\n2.10.5\r\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.build, "123\r");
         EXPECT_EQ(o.firmware, "2.10.5");
       }},
      {"qu", "ok\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.build, "unset");
         EXPECT_EQ(o.firmware, "unset");
       }},
      {"qu", "ok\n77\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.build, "77");
         EXPECT_EQ(o.firmware, "unset");
       }},
      {"qu", "error\n123\n1.0.0\n", false, [](const Outputs& o) { EXPECT_EQ(o.build, "unset"); }},
      {"builds", "ok\n100;1.2.3\nx\n101\n100;9.9.9\n;5.5.5\n102;2.0.0\r\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.builds, (M{{"100", "1.2.3"}, {"101", ""}, {"102", "2.0.0"}}));
       }},
      {"builds", "ok\n", true, [](const Outputs& o) { EXPECT_TRUE(o.builds.empty()); }},
      {"builds", "bad\n100;1.2.3\n", false,
       [](const Outputs& o) { EXPECT_TRUE(o.builds.empty()); }},
      {"bird", "ok\nZm9v\r\n", true, [](const Outputs& o) { EXPECT_EQ(o.body, "Zm9v"); }},
      // A carriage return inside the line is kept: the text must not decode as a shorter build.
      {"bird", "ok\nZm9v\rYmFy\r\r\n", true,
       [](const Outputs& o) { EXPECT_EQ(o.body, "Zm9v\rYmFy"); }},
      {"bird", "ok\n", true, [](const Outputs& o) { EXPECT_EQ(o.body, ""); }},
      {"bird", "nope\nZm9v\n", false, [](const Outputs& o) { EXPECT_EQ(o.body, "unset"); }},
      {"fix", "ok\n0x1f\n010\n", true,
       [](const Outputs& o) {
         // The serial line is read as hex and the build line by its prefix, so "0x1f" gives 31 and
         // "010" gives octal 8; trailing text such as "zz" or " builds" is ignored.
         EXPECT_EQ(o.serial, 0x1Fu);
         EXPECT_EQ(o.build_number, 8u);
       }},
      {"fix", "ok\n40F5849Azz\n10 builds\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.serial, 0x40F5849Au);
         EXPECT_EQ(o.build_number, 10u);
       }},
      // Numbers wider than 32 bits would name another device or build when cut short.
      {"fix", "ok\n140F5849A\n7\n", false,
       [](const Outputs& o) {
         // Nine hex digits and 4294967303 (2^32 + 7) both exceed 32 bits, so the call fails and
         // leaves both sentinels at 7; 0xFFFFFFFF, the largest value, is accepted.
         EXPECT_EQ(o.serial, 7u);
         EXPECT_EQ(o.build_number, 7u);
       }},
      {"fix", "ok\nDEADDEAD\n4294967303\n", false,
       [](const Outputs& o) {
         EXPECT_EQ(o.serial, 7u);
         EXPECT_EQ(o.build_number, 7u);
       }},
      {"fix", "ok\nFFFFFFFF\n0xFFFFFFFF\n", true,
       [](const Outputs& o) {
         EXPECT_EQ(o.serial, 0xFFFFFFFFu);
         EXPECT_EQ(o.build_number, 0xFFFFFFFFu);
       }},
      {"fix", "ok\nnothing\n", true,
       [](const Outputs& o) {
         // An unreadable serial becomes 0, while a missing build line leaves the sentinel 7.
         EXPECT_EQ(o.serial, 0u);
         EXPECT_EQ(o.build_number, 7u);
       }},
      {"ent_jwt", "ok\nhh.pp.ss\r\n", true,
       [](const Outputs& o) { EXPECT_EQ(o.token, "hh.pp.ss"); }},
      {"ent_jwt", "ok\nhhh.ppp\n", false, [](const Outputs& o) { EXPECT_EQ(o.token, "unset"); }},
      {"ent_jwt", "ok\nhh.p.ss\n", false, nullptr},
      {"ent_jwt", "ok\nhh.pp.s\n", false, nullptr},
      {"ent_jwt", "ok\nhh..ss\n", false, nullptr},
      {"ent_jwt", "ok\nab\n", false, nullptr},
      {"ent_jwt", "ok\n", false, nullptr},
  };
  std::string url = server_->url();
  for (const Row& row : rows) {
    std::string escaped;
    // Escapes newline, carriage return and quote so the body fits in a JSON string; the rows
    // contain no backslashes.
    for (char c : row.raw) {
      if (c == '\n')
        escaped += "\\n";
      else if (c == '\r')
        escaped += "\\r";
      else if (c == '"')
        escaped += "\\\"";
      else
        escaped += c;
    }
    // A "raw" entry makes the server answer that op with exactly this body.
    server_->set_config(std::string(R"({"raw": {")") + row.op + "\": \"" + escaped + "\"}}");
    for (const Operation& op : operations()) {
      // Each row runs only the operation whose op code it names.
      if (std::string(op.op) != row.op) continue;
      Outputs o;
      EXPECT_EQ(op.call(url.c_str(), o), row.result) << row.op << " [" << escaped << "]";
      if (row.check) row.check(o);
    }
  }
}

TEST_F(ServerRequests, FaultsMakeEveryOperationFail) {
  std::string url = server_->url();
  // "hang" comes last, so the one-second timeout it sets applies to no other fault kind; TearDown
  // removes the variable.
  for (std::string kind : {"404", "500", "notok", "empty", "cut", "hang"}) {
    server_->set_config(with_fault(kind));
    // A silent server is given up on quickly.
    if (kind == "hang") setenv("UPDATER_HTTP_TIMEOUT", "1", 1);
    for (const Operation& op : operations()) {
      // Every operation goes through the same transfer; a silent server costs a time-out.
      if (kind == "hang" && std::string(op.op) != "hi" && std::string(op.op) != "bird") continue;
      Outputs o;
      // A failing call must also leave the string outputs at their sentinels.
      EXPECT_FALSE(op.call(url.c_str(), o)) << kind << " " << op.name;
      EXPECT_EQ(o.build, "unset");
      EXPECT_EQ(o.body, "unset");
      EXPECT_EQ(o.token, "unset");
    }
  }
}

TEST_F(ServerRequests, CarriageReturnsDoNotSpoilAnswers) {
  // The crlf fault ends lines with carriage returns; every operation must still succeed and return
  // values without them.
  server_->set_config(with_fault("crlf"));
  Outputs o;
  std::string url = server_->url();
  for (const Operation& op : operations())
    EXPECT_TRUE(op.call(url.c_str(), o)) << op.name;
  EXPECT_EQ(o.firmware, "2.10.5");
  EXPECT_EQ(o.builds.at("100"), "1.2.3");
  EXPECT_EQ(o.token, "aaa.bbb.ccc");
  bool ok = false;
  EXPECT_EQ(decode(o.body, ok), build_bytes(200000));
  EXPECT_TRUE(ok);
}

TEST_F(ServerRequests, BadBase64IsReceivedButDoesNotDecode) {
  server_->set_config(with_fault("badb64"));
  std::string body;
  // The download still reports success, since the call does not decode the base64 text; only
  // decode detects it.
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "2.10.5", "99528558", body,
                                            server_->url().c_str(), false));
  // Starts true so a false result proves decode cleared it.
  bool ok = true;
  decode(body, ok);
  EXPECT_FALSE(ok);
}

TEST_F(ServerRequests, TransportKeepsStatusAndBody) {
  std::map<std::string, std::string> none;
  std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  HTTPResponse missing = HTTPRequest::GET((base + "/elsewhere").c_str(), none);
  // A 404 comes back as a response with its status and body rather than as an exception.
  EXPECT_EQ(missing.get_status(), 404);
  EXPECT_STREQ(missing.get_response(), "not found\n");
  EXPECT_EQ(missing.get_request(), base + "/elsewhere");

  server_->set_config(with_fault("empty"));
  std::map<std::string, std::string> params{{"op", "hi"}};
  HTTPResponse empty = HTTPRequest::GET(server_->url().c_str(), params);
  EXPECT_EQ(empty.get_status(), 200);
  EXPECT_STREQ(empty.get_response(), "");

  // Inserted out of order, sent in key order.
  server_->clear_requests();
  std::map<std::string, std::string> shuffled;
  shuffled["zz"] = "1";
  shuffled["AA"] = "2";
  // The value "%20" is sent as given, not encoded a second time.
  shuffled["m"] = "%20";
  HTTPRequest::GET(server_->url().c_str(), shuffled);
  // A std::map iterates in byte order, so uppercase "AA" precedes "m" and "zz".
  EXPECT_EQ(server_->queries(), std::vector<std::string>{"AA=2&m=%20&zz=1&"});
}

TEST(HTTPTransport, BuildsTheQueryWithoutEncoding) {
  // An empty map leaves the URL without '?'; otherwise each pair is appended verbatim, so encoding
  // is the caller's task.
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"sn", "1"}, {"op", "a b&c"}}),
            "http://h/cgi/u?op=a b&c&sn=1&");
}

TEST(HTTPTransport, UnreachableServerThrowsAndRequestsFail) {
  // A port held bound but not listened on: connections are refused, and no other test can
  // take the port meanwhile.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int port = ntohs(address.sin_port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
  std::map<std::string, std::string> params{{"op", "hi"}};
  try {
    HTTPRequest::GET(url.c_str(), params);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // libcurl's own description of the error, and nothing else.
    EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  }
  // GET throws on a refused connection, while ping reports it as false.
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  close(holder);
}

TEST(HTTPTransport, HttpsVerifiesTheServerCertificate) {
  LocalUpdateServer server(true);
  server.set_config(kDevices);
  server.add_build("40F5849A", "5", "hello");
  // An empty path would mean the server made no certificate to trust.
  ASSERT_FALSE(server.ca_file().empty());

  // Not trusted without its certificate.
  unsetenv("UPDATER_CA_FILE");
  EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));

  setenv("UPDATER_CA_FILE", server.ca_file().c_str(), 1);
  std::string body;
  EXPECT_TRUE(
      UpdateServerRequest::GetBuild(kSerial, "2.10.5", "5", body, server.url().c_str(), false));
  bool ok = false;
  EXPECT_EQ(decode(body, ok), "hello");
  std::string local = server.url();
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  EXPECT_TRUE(UpdateServerRequest::ping(local.c_str()));
  // Removed so later tests do not trust this server's certificate.
  unsetenv("UPDATER_CA_FILE");
}

// The receive trace quotes at most 100 bytes of what arrived, and never more than arrived.
TEST_F(ServerRequests, ReceiveTraceQuotesOnlyTheReceivedBytes) {
  std::string text;
  {
    // The capture covers only this block, so the second request's trace starts empty.
    LogCapture trace(DEBUG_ServerComm);
    ASSERT_TRUE(trace.ok());
    server_->set_config(R"({"raw": {"hi": "ok\n"}})");
    EXPECT_TRUE(UpdateServerRequest::ping(server_->url().c_str()));
    text = trace.take();
  }
  EXPECT_NE(text.find("GET(" + server_->url() + "?op=hi&rv=2&)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(", 1, 3, "), std::string::npos) << text;
  // The quote is padded on the left with spaces to 100 characters: the 3-byte body "ok\n" follows
  // 97 spaces.
  EXPECT_NE(text.find("[" + std::string(97, ' ') + "ok\n]\nrcv_data returns 3\n"),
            std::string::npos)
      << text;

  // A body longer than the bound: each call quotes only the first 100 bytes of its chunk.
  std::string body = "ok\n";
  // "ok\n" plus 297 cycling characters makes a 300-byte body.
  for (size_t i = 0; body.size() < 300; ++i)
    body.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
  {
    LogCapture trace(DEBUG_ServerComm);
    ASSERT_TRUE(trace.ok());
    // The newline must be written as \n inside the JSON text.
    server_->set_config(R"({"raw": {"hi": ")" + body.substr(0, 2) + "\\n" + body.substr(3) +
                        R"("}})");
    EXPECT_TRUE(UpdateServerRequest::ping(server_->url().c_str()));
    text = trace.take();
  }
  // Walk the calls: "rcv_data called (..., 1, N, XXXXXXXX) [quote]\n".
  const std::string call = "rcv_data called (..., 1, ";
  size_t offset = 0, longest = 0;
  // Each call's byte count follows the prefix; std::stoul stops at the comma after it.
  for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    size_t count = std::stoul(text.substr(at + call.size()));
    size_t open = text.find(") [", at) + 3;
    // A call carrying 300 bytes quotes body bytes 0 to 99 with no padding, while a 40-byte call
    // gets 60 spaces before its 40 bytes.
    size_t quoted = std::min<size_t>(count, 100);
    ASSERT_LE(offset + count, body.size()) << text;
    std::string expected = std::string(100 - quoted, ' ') + body.substr(offset, quoted) + "]\n";
    EXPECT_EQ(text.substr(open, expected.size()), expected) << text;
    // The offset advances by each count, so the chunks must cover the body in order with no gaps.
    offset += count;
    longest = std::max(longest, count);
  }
  EXPECT_EQ(offset, body.size()) << text;
  // The bound was met: at least one call had more than 100 bytes to quote.
  EXPECT_GT(longest, 100u) << text;
}
