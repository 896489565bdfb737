// Tests of how the exchanges are sent and when their replies are accepted: the form exchanges,
// the status query and the cached lookup, with the lines each outcome logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "capturedlog.h"
#include "clientlog/log.h"
#include "localserver.h"

namespace {

// The log captured at the debug level while it lives.
struct DebugLog {
  int64_t level = clientlog::Level;
  testutil::CapturedLog log;
  DebugLog() { clientlog::Level = 3; }
  ~DebugLog() { clientlog::Level = level; }
  // Each line logged, from its level on ("[DEBUG] ...").
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::istringstream in(log.Text());
    for (std::string line; std::getline(in, line);) {
      size_t at = std::string::npos;
      for (const char* mark : {"[DEBUG] ", "[INFO] ", "[ERROR] "}) at = std::min(at, line.find(mark));
      out.push_back(at == std::string::npos ? line : line.substr(at));
    }
    return out;
  }
};

// The error the reply decoding gives for `body`: a reply that does not decode fails with it.
std::string DecodeError(const std::string& body) {
  api::PackResponse r;
  std::string err;
  EXPECT_FALSE(api::DecodePackResponse(body, &r, &err)) << body;
  return err;
}

// A reply with code `code`, its status line as the server words it, and `body`.
http::Response Reply(long code, const std::string& body) {
  http::Response resp;
  resp.code = code;
  static const std::map<long, std::string> kReasons = {
      {200, "OK"}, {302, "Found"}, {400, "Bad Request"}, {404, "Not Found"}, {500, "Internal Server Error"}};
  resp.status_line = std::to_string(code) + " " + kReasons.at(code);
  resp.body = body;
  return resp;
}

// The lines logged are `want`, and an accepted reply names task "t1".
void ExpectOutcome(DebugLog& log, const std::vector<std::string>& want, bool accepted, const api::PackResponse& reply) {
  EXPECT_EQ(log.Lines(), want);
  if (accepted) {
    EXPECT_EQ(reply.Data.TaskID, "t1");
  }
}

// When a status reply is a report on the task, the error a failure returns and the lines it
// logs: the reply at debug level always, an error line only for a reply that does not decode or
// lacks success (a 400 is the service's refusal, which the poller reports).
TEST(StatusReply, AcceptedOrFailed) {
  struct Case {
    long code;
    const char* body;
    bool accepted;
    const char* err;    // the error returned; null: the decoding's own error
    const char* error;  // the error line after the reply's debug line; empty: none; null: the decoding's
  } cases[] = {
      {200, R"({"success":true,"data":{"task_id":"t1","status":0}})", true, "", ""},
      {200, R"({"success":true,"data":{"task_id":"t1","status":100,"message":"post success"}})", true, "", ""},
      {200, R"({"success":true,"data":{"task_id":"t1","status":5,"message":"bad apk"}})", false,
       "status:[5], message:bad apk", ""},
      {200, R"({"success":true,"data":{"status":-1}})", false, "status:[-1], message:", ""},
      {200, R"({"success":false,"message":"busy","data":{"status":100}})", false, "busy", "[ERROR] error: busy"},
      {400, R"({"success":true,"message":"check sign error"})", false, "check sign error", ""},
      {400, R"({"success":false,"message":"bad form","data":{"status":7}})", false, "bad form", ""},
      {400, "<html>", false, nullptr, nullptr},
      {200, R"({"success":true,"data":{"status":"100"}})", false, nullptr, nullptr},
      {500, R"({"success":true,"data":{"status":100}})", false, "500 Internal Server Error", ""},
      {302, "", false, "302 Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    api::PackResponse reply;
    std::string err;
    DebugLog log;
    EXPECT_EQ(api::StatusAccepted(Reply(c.code, c.body), &reply, &err), c.accepted);
    const std::string want_err = c.err ? c.err : DecodeError(c.body);
    EXPECT_EQ(err, want_err);
    std::vector<std::string> want = {"[DEBUG] packResp:" + std::to_string(c.code) + ", " + c.body};
    if (!c.error) want.push_back("[ERROR] error: " + want_err);
    else if (*c.error) want.push_back(c.error);
    ExpectOutcome(log, want, c.accepted, reply);
  }
}

// A cached lookup finds a task only in a 200 that decodes with success and a task ID, whatever
// the task's status; a reply that does not decode leaves a debug line, nothing else logs.
TEST(CachedLookupReply, Accepted) {
  struct Case {
    long code;
    const char* body;
    bool accepted;
    bool undecoded;  // logs "load cache failed." with the decoding's error
  } cases[] = {
      {200, R"({"success":true,"data":{"task_id":"t1","status":100}})", true, false},
      {200, R"({"success":true,"data":{"task_id":"t1","status":7}})", true, false},
      {200, R"({"success":true,"data":{"task_id":"t1"}})", true, false},
      {200, R"({"success":true,"data":{"task_id":""}})", false, false},
      {200, R"({"success":true})", false, false},
      {200, R"({"success":false,"data":{"task_id":"t1"}})", false, false},
      {200, "<html>", false, true},
      {200, R"({"success":true,"data":{"task_id":7}})", false, true},
      {400, R"({"success":true,"data":{"task_id":"t1"}})", false, false},
      {400, "<html>", false, false},
      {404, R"({"success":true,"data":{"task_id":"t1"}})", false, false},
      {500, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    api::PackResponse reply;
    DebugLog log;
    EXPECT_EQ(api::CachedLookupAccepted(Reply(c.code, c.body), &reply), c.accepted);
    std::vector<std::string> want;
    if (c.undecoded) want.push_back("[DEBUG] load cache failed. " + DecodeError(c.body));
    ExpectOutcome(log, want, c.accepted, reply);
  }
}

// When an upload or key package reply counts as accepted, the line a failure leaves and the
// status a known refusal ends the run with.
TEST(ApkReply, AcceptedOrRefused) {
  struct Case {
    long code;
    const char* body;
    bool accepted;
    int stop;          // the status a known refusal ends the run with; -1: the run goes on
    const char* line;  // the error line left, empty when none
  } cases[] = {
      {200, R"({"success":true,"data":{"taskId":"t1"}})", true, -1, ""},
      {200, R"({"success":true,"message":"has protected"})", true, -1, ""},  // accepted: not screened
      {200, R"({"success":false,"message":"busy"})", false, -1, "[ERROR] message: busy"},
      {200, R"({"success":false,"message":"has protected"})", false, 18, "[ERROR] message: has protected"},
      {200, R"({"success":false,"message":"x overload daily"})", false, 2, "[ERROR] message: x overload daily"},
      {400, R"({"success":true,"message":"check sign error"})", false, 10, "[ERROR] check sign error"},
      {400, R"({"success":false,"message":"bad form"})", false, -1, "[ERROR] bad form"},
      {400, "<html>", false, -1, "[ERROR] error: json: "},
      {200, R"({"success":"yes"})", false, -1, "[ERROR] error: json: cannot unmarshal string"},
      {500, R"({"success":false,"message":"has protected"})", false, -1, "[ERROR] response status code: 500"},
      {302, "", false, -1, "[ERROR] response status code: 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    http::Response resp;
    resp.code = c.code;
    resp.body = c.body;
    api::ApkServerResponse reply;
    exitcode::Stop stop;
    testutil::CapturedLog log;
    EXPECT_EQ(api::Accepted(resp, &reply, &stop), c.accepted);
    EXPECT_EQ(stop.now ? stop.status : -1, c.stop);
    const std::string text = log.Text();
    if (*c.line == '\0') {
      EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

// A reply that breaks off after a whole JSON answer counts as a reply, so the request is not
// sent again for the break; one cut inside its JSON is the transport's failure.
TEST(Exchanges, CutReplyRule) {
  const std::string answer = R"({"success":true,"data":{"taskId":"t1"}})";
  struct Case {
    const char* name;
    size_t declared;  // the length the reply declares
    size_t sent;      // the bytes it sends before the connection closes
    bool replied;
    bool cut;
  } cases[] = {
      {"whole", answer.size(), answer.size(), true, false},
      {"cut after the whole answer", answer.size() + 50, answer.size(), true, true},
      {"cut inside the answer", answer.size(), 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LocalServer server;
    std::atomic<int> posts{0};
    server.srv.Post("/api/v5/apk", [&](const httplib::Request&, httplib::Response& res) {
      ++posts;
      res.set_content_provider(c.declared, "application/json", [&](size_t off, size_t, httplib::DataSink& sink) {
        if (off > 0) return false;  // the connection closes after the first piece
        return sink.write(answer.data(), c.sent);
      });
    });
    ASSERT_TRUE(server.Start());
    http::Request req = api::Upload(server.URL(), "q1", 0, "text/plain");
    req.body = "x";
    http::Response resp;
    std::string err;
    EXPECT_EQ(api::Send(req, &resp, &err), c.replied) << err;
    server.Stop();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(resp.cut, c.cut);
    if (!c.replied) {
      EXPECT_NE(err.find("transfer closed"), std::string::npos) << err;
    }
  }
  http::Response resp;
  std::string err;
  EXPECT_FALSE(api::Send(api::StatusQuery("http://127.0.0.1:1", "t", "a"), &resp, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
