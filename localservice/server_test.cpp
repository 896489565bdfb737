// Tests of the HTTP side in this process over real loopback connections: an upload sent in chunks,
// its status, downloads with ranges and validators, and malformed requests answered.
#include "http/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "jsonparse.h"
#include "programtest.h"
#include "rules/md5.h"
#include "testca.h"
#include "testutil.h"

namespace ls {
namespace {

using namespace programtest;
using testing::TempDir;
namespace fs = std::filesystem;

// A service on 127.0.0.1 in this process, stopped and joined when the object goes.
struct InProcess {
  TempDir dir;
  Connections conns;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Service> service;
  std::thread thread;
  int port = 0;

  explicit InProcess(ServiceConfig config = {}) {
    std::string err;
    engine = MakeEngine({}, conns, &err);
    port = BindEngine(*engine, "127.0.0.1", 0);
    config.accounts = {{kAkey, kSkey}};
    config.base_url = "http://127.0.0.1:" + std::to_string(port);
    config.data_dir = dir.path;
    service = MakeService(config);
    StartWatchdog(conns);
    thread = std::thread([this] {
      RunEngine(*engine, [this](const Request& req) { return Route(*service, req, {}); }, 2);
    });
  }
  ~InProcess() {
    BeginStop(conns, std::chrono::milliseconds(0));
    StopEngine(*engine);
    thread.join();
    StopWatchdog(conns);
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }
};

// Bytes that look like parts of the boundary, so the form parser meets near-misses across pieces.
std::string TrickyContent(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string s;
  // A near-miss adds up to 34 bytes at once (4 + 29 + 1), so the result can be a little longer
  // than `size`. Callers should use the string's own length.
  while (s.size() < size) {
    // About one draw in fifty adds a near-miss. The remainder by the boundary's length, 30, is at
    // most 29, so the copy lacks at least its last character and cannot end the file part early.
    if (rng() % 50 == 0) {
      // "!" is not in the boundary, so no near-miss is completed by the byte after it.
      s += "\r\n--" + kBoundary.substr(0, rng() % kBoundary.size()) + "!";
    } else {
      // The cast keeps the low eight bits of the draw, so NUL, CR and LF bytes occur in the
      // content too.
      s.push_back(static_cast<char>(rng()));
    }
  }
  return s;
}

// Giving Post a provider without a length makes httplib send the body with chunked transfer
// coding. `body` is captured by reference, which is fine because Post returns only after the
// exchange is over.
httplib::Result PostChunked(httplib::Client& cli, const std::string& path, const std::string& body,
                            const std::string& type) {
  return cli.Post(
      path,
      [&body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          // Pieces of 32785 bytes do not line up with buffers of a power-of-two size, so
          // delimiters and near-misses get split at varying places. The last piece is whatever
          // remains.
          sink.write(body.data() + offset, std::min<std::size_t>(32 * 1024 + 17, body.size() - offset));
        } else {
          // Reached once the offset equals the body's size. It ends the chunked body; without it
          // the provider would be called again and again.
          sink.done();
        }
        // Returning false would cancel the request.
        return true;
      },
      type);
}

TEST(Server, ChunkedUploadStatusAndDownload) {
  InProcess svc;
  auto cli = svc.Client();
  const std::string content = TrickyContent(3 << 20);
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  auto up = PostChunked(cli, "/api/v5/apk?Q=abcd", body, "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto reply = testjson::Parse(up->body);
  ASSERT_TRUE(reply["success"].get<bool>()) << up->body;
  std::string id = reply["data"]["taskId"];
  EXPECT_EQ(svc.service->tasks.at(id).input_md5, Md5Hex(content));  // received intact

  auto st = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
  ASSERT_TRUE(st);
  auto data = testjson::Parse(st->body)["data"];
  ASSERT_EQ(data["status"], 100) << st->body;
  auto got = cli.Get(data["url"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(got->body.size()));
  EXPECT_EQ(Md5Hex(got->body), data["md5"]);
  EXPECT_EQ(got->body.substr(0, content.size()), content);
  // Parts of it, from offsets that no read around the page cache can start at.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{4097, got->body.size() - 1}, {(1 << 20) + 1, 2 << 20}}) {
    auto part = cli.Get(data["url"].get<std::string>(),
                        {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == got->body.substr(from, to - from + 1)) << from;
  }
  // The rest of the file as a resuming client asks for it, under the validator of the first reply.
  const std::string etag = got->get_header_value("ETag"), modified = got->get_header_value("Last-Modified");
  EXPECT_EQ(got->get_header_value("Accept-Ranges"), "bytes");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const std::size_t size = got->body.size();
  const std::string n = std::to_string(size), last = std::to_string(size - 1);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string content_range;
    std::size_t from;  // the first byte sent
  } cases[] = {
      {"the rest", {{"Range", "bytes=1000-"}}, 206, "bytes 1000-" + last + "/" + n, 1000},
      {"the rest of the same file", {{"Range", "bytes=1000-"}, {"If-Range", etag}}, 206, "bytes 1000-" + last + "/" + n,
       1000},
      {"the rest of the file of that date", {{"Range", "bytes=1000-"}, {"If-Range", modified}}, 206,
       "bytes 1000-" + last + "/" + n, 1000},
      {"the rest of another version", {{"Range", "bytes=1000-"}, {"If-Range", "\"other\""}}, 200, "", 0},
      {"the last bytes", {{"Range", "bytes=-100"}}, 206, "bytes " + std::to_string(size - 100) + "-" + last + "/" + n,
       size - 100},
      {"two ranges", {{"Range", "bytes=0-1,5-6"}}, 200, "", 0},
      {"past the end", {{"Range", "bytes=" + n + "-"}}, 416, "bytes */" + n, size},
  };
  for (const Case& c : cases) {
    auto r = cli.Get(data["url"].get<std::string>(), c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.name;
    EXPECT_EQ(r->get_header_value("ETag"), etag) << c.name;
    if (c.status != 416) {
      EXPECT_TRUE(r->body == got->body.substr(c.from)) << c.name;
    }
  }

  // The same file and settings are then found by the cached lookup.
  nlohmann::json cached = {{"akey", kAkey}, {"lib", ""}, {"md5", Md5Hex(content)}, {"shellType", "standard"},
                           {"shellVersion", ""}, {"sign", FileSign(kAkey, Md5Hex(content), kSkey)},
                           {"timestamp", "1700000000"}};
  auto hit = cli.Post("/api/v5/apk/cached", cached.dump() + "\n", "application/json");
  ASSERT_TRUE(hit);
  EXPECT_EQ(testjson::Parse(hit->body)["data"]["task_id"], id);
}

TEST(Server, MalformedRequestsAreAnsweredNotFatal) {
  InProcess svc;
  auto cli = svc.Client();
  struct Case {
    const char* what;
    std::string method, path, body, type;
    int status;
  };
  const std::string bad_form = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc";
  const Case cases[] = {
      {"upload that is not a form", "POST", "/api/v5/apk?Q=x", "hello", "text/plain", 400},
      {"form without a boundary", "POST", "/api/v5/apk?Q=x", "hello", "multipart/form-data", 400},
      {"form cut off", "POST", "/api/v5/apk?Q=x", bad_form, "multipart/form-data; boundary=" + kBoundary, 200},
      {"key request that is not a form", "POST", "/api/v5/apk/genkey?Q=x", "{}", "application/json", 400},
      {"cached lookup sent as a form", "POST", "/api/v5/apk/cached", bad_form + "\r\n--" + kBoundary + "--\r\n",
       "multipart/form-data; boundary=" + kBoundary, 400},
      {"cached lookup with broken JSON", "POST", "/api/v5/apk/cached", "{\"akey\"", "application/json", 400},
      {"status without values", "GET", "/api/v5/apk/status", "", "", 400},
      {"traversal", "GET", "/files/../../etc/passwd", "", "", 404},
      {"encoded traversal", "GET", "/files/%2e%2e/%2e%2e/etc/passwd", "", "", 404},
      {"encoded slash", "GET", "/files/0123456789abcdef01234567/..%2f..%2fx", "", "", 404},
      {"unknown path", "GET", "/", "", "", 404},
      {"body sent to an unknown path", "POST", "/api/v5/other", std::string(1 << 20, 'b'), "text/plain", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = c.method == "GET" ? cli.Get(c.path) : cli.Post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto reply = testjson::Parse(res->body, false);
    ASSERT_TRUE(reply.is_object()) << res->body;
    EXPECT_FALSE(reply["success"].get<bool>());
  }
  // A JSON body past its limit in chunks (no declared length to refuse it by) stops being read there.
  auto big = PostChunked(cli, "/api/v5/apk/cached", std::string((1 << 20) + 10, '{'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(testjson::Parse(big->body)["message"], "request body too long") << big->body;
  EXPECT_EQ(big->get_header_value("Connection"), "close");
  auto still = cli.Get("/api/v5/apk/status?task_id=x&akey=y");
  ASSERT_TRUE(still);
  EXPECT_EQ(testjson::Parse(still->body)["message"], "task not found");
}

}  // namespace
}  // namespace ls
