// Tests of the built program on raw connections: requests HTTP/1.1 refuses, refused requests that
// leave no task, pipelined requests, the health endpoint and the limits on forms.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "programtest.h"
#include "rules/accounts.h"
#include "rules/md5.h"
#include "testca.h"
#include "testutil.h"

namespace ls {
namespace {

using namespace programtest;

TEST(Program, RequestsHttpRefusesAreRefusedAndTheirConnectionsClosed) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string form = "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
  const std::string body = UploadBody("abc", "x");
  const std::string len = std::to_string(body.size());
  std::string many_headers;
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"length and chunked", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"two lengths", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len +
                          "\r\nContent-Length: 5\r\n\r\n" + body, 400},
      {"a length list", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len + ", " +
                            len + "\r\n\r\n" + body, 400},
      {"a signed length", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: +" + len +
                              "\r\n\r\n" + body, 400},
      {"a NUL byte", std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 43), 400},
      {"a folded header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"an unknown transfer coding", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form +
                                         "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      // Refused before any of the body comes: nothing of it is sent here.
      {"a body without length or chunks", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "\r\n", 411},
      {"too many headers", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"headers too long", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(9, 'X') + ": " +
                               std::string(8000, 'v') + "\r\n" + "Y: " + std::string(8000, 'v') + "\r\n" +
                               "Z: " + std::string(8000, 'v') + "\r\n" + "W: " + std::string(8000, 'v') + "\r\n" +
                               "V: " + std::string(8000, 'v') + "\r\n" + "U: " + std::string(8000, 'v') + "\r\n" +
                               "T: " + std::string(8000, 'v') + "\r\n" + "S: " + std::string(8000, 'v') + "\r\n" +
                               "R: " + std::string(8000, 'v') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string reply = Exchange(port, c.request + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
    EXPECT_EQ(Statuses(reply), std::vector<int>{c.status}) << reply;  // and nothing after it is answered
    EXPECT_TRUE(closed);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // Each refusal is logged with the client's address, also those refused before their headers were whole.
  prog.StopWith(SIGTERM);
  const std::string log = ReadFile(dir / "err.log");
  EXPECT_NE(log.find(" GET /healthz 431 55 bytes "), std::string::npos) << log;
  EXPECT_EQ(log.find("client -"), std::string::npos) << log;
}

TEST(Program, NoTaskComesOfARefusedRequest) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string content = "refused";
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  const std::string head = "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                           kBoundary + "\r\n";
  const std::string len = std::to_string(body.size());
  for (const std::string& framing : {"Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n",
                                     "Content-Length: " + len + "\r\nContent-Length: " + len + "0\r\n",
                                     "Content-Length: " + len + ", " + len + "\r\n", "Content-Length: +" + len + "\r\n"}) {
    EXPECT_EQ(Statuses(Exchange(port, head + framing + "\r\n" + body)), std::vector<int>{400}) << framing;
  }
  // No task came of any of them.
  httplib::Client cli("127.0.0.1", port);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(testjson::Parse(health->body)["tasks"], 0) << health->body;
}

TEST(Program, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string content = "pipelined";
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  const std::string requests =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string reply = Exchange(port, requests);
  EXPECT_EQ(Statuses(reply), (std::vector<int>{200, 200, 404, 200})) << reply;
  EXPECT_NE(reply.find("\"tasks\":1"), std::string::npos) << reply;  // the last one saw the upload's task
}

TEST(Program, HealthCountsWithoutSecrets) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--account", "bob:other-secret"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  const std::string content = "health";
  auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                     "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(testjson::Parse(res->body),
            nlohmann::json({{"status", "ok"}, {"tasks", 1}, {"keyPackages", 0}, {"accounts", 2}}));
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
}

TEST(Program, FormsAreBoundedInPartsAndFieldBytes) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", dir / "data"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  auto form_with = [&](int fields, std::size_t field_size) {
    std::string b;
    for (int i = 0; i < fields; ++i) {
      b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"extra" + std::to_string(i) + "\"\r\n\r\n" +
           std::string(field_size, 'f') + "\r\n";
    }
    const std::string content = "form";
    std::string upload = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
    return b + upload;
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"many small parts", form_with(40, 1), 400},
      {"text fields past their total", form_with(5, 60 * 1024), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = cli.Post("/api/v5/apk?Q=a", c.body, "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_FALSE(testjson::Parse(res->body)["success"].get<bool>());
  }
  EXPECT_TRUE(fs::is_empty(dir / "data/tasks"));
}

TEST(Program, BodiesPastTheirLimitAreRefusedUnread) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", dir / "data", "--max-upload", "1M"}, dir / "err.log",
               dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string gib = "Content-Length: 1073741824\r\n\r\n";
  const std::string some(64 * 1024, 'x');  // of a declared GiB: the rest never comes
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"a JSON body", "POST /api/v5/apk/cached HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + gib, 400,
       "request body too long"},
      {"an unknown route", "POST /api/v5/other HTTP/1.1\r\nHost: x\r\n" + gib, 404, "not found"},
      {"an upload far past --max-upload", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                                             kBoundary + "\r\n" + gib, 200, "upload file failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string reply = Exchange(port, c.request + some, &closed);
    EXPECT_EQ(Statuses(reply), std::vector<int>{c.status}) << reply;
    EXPECT_NE(reply.find("\"message\":\"" + c.message + "\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(fs::is_empty(dir / "data/tasks"));
}

}  // namespace
}  // namespace ls
