// Test-only: a file server that breaks its replies on a script, and the fixture that runs one
// verified fetch against it and checks what the script expects.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "capturedlog.h"
#include "fetch/fetch.h"
#include "localserver.h"
#include "recordedclock.h"
#include "utils/utils.h"

namespace resume {

/// What the server does and what the fetch must show.
struct Script {
  const char* name;
  size_t size = 300000;        // the file's length
  int64_t cut_first = -1;      // the first reply ends after this many body bytes
  int64_t cut_later = -1;      // every later reply ends after this many body bytes
  int64_t cut_even = -1;       // when set: every later even-numbered reply ends after this many instead
  int64_t stall_first = -1;    // the first reply sends this many body bytes, then nothing
  bool ignore_range = false;   // every reply is the whole file with 200
  bool wrong_range = false;    // a range reply starts at byte 0 whatever was asked
  bool refuse_range = false;   // a range request is answered 416
  bool changing = false;       // every reply carries another ETag: the file changed
  bool empty_later = false;    // every later reply is a 206 of the rest that ends, whole, without a byte
  int unavailable = 0;         // this many requests after the first are answered 503
  bool endless = false;        // every reply is a 200 of no declared length that never ends
  int64_t clock_step = 0;      // each request moves the download's clock on by this many seconds
  const char* etag = "\"v1\"";      // the validators the replies carry ("" for none)
  const char* last_modified = "";
  const char* date = "";
  int64_t max_bytes = -1;      // the caller's cap
  int64_t reserve_left = -1;   // when set: the reserve leaves this much of the free space now
  bool ok = false;             // the download ends verified
  int gets = 0;                // requests the server saw (unchecked when negative)
  std::vector<std::string> ranges;  // their Range headers, in order (unchecked when empty)
  std::vector<int64_t> slept;       // pauses between requests
  const char* line = "";       // a line of the log, or of the error when it fails
  const char* if_range = "\"v1\"";  // what every request for the rest names in If-Range
  int cut_lines = -1;          // "download cut at" lines in the log (unchecked when negative)
};

inline std::string Md5Of(const std::string& bytes) {
  std::string hex, err;
  utils::Md5WithBytes(bytes, &hex, &err);
  return hex;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7919 + i / 251) & 0xff);
  return s;
}

class Resume : public ::testing::Test {
 protected:
  std::string file = Bytes(300000);
  testutil::LocalServer server;
  std::string dir;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<std::string> ranges, if_ranges;
  Script s{};
  testutil::RecordedClock clock;  // the pauses between requests, recorded instead of slept

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-resume-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    server.srv.Get("/f", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    stopping = true;
    server.Stop();
    std::filesystem::remove_all(dir);
  }
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeEndless(httplib::Response& res);
  void ServeBody(httplib::Response& res, size_t from, int64_t cut, int64_t stall);
  // Runs the fetch of case `c` (the `index`th) and checks what it expects.
  void Check(const Script& c, size_t index);
};

}  // namespace resume
