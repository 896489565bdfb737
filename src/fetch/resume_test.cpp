// Tests of the verified fetch that resumes a cut, stalled or timed-out transfer.
#include <gtest/gtest.h>
#include <stdlib.h>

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

// A file server that breaks its replies on a script, for the downloads that resume.
struct Script {
  const char* name;
  int64_t cut_first = -1;      // the first reply ends after this many body bytes
  int64_t cut_later = -1;      // every later reply ends after this many body bytes
  int64_t stall_first = -1;    // the first reply sends this many body bytes, then nothing
  bool ignore_range = false;   // every reply is the whole file with 200
  bool wrong_range = false;    // a range reply starts at byte 0 whatever was asked
  bool refuse_range = false;   // a range request is answered 416
  bool changing = false;       // every reply carries another ETag: the file changed
  bool empty_later = false;    // every later reply is a 206 of the rest that ends, whole, without a byte
  int64_t max_bytes = -1;      // the caller's cap
  bool ok = false;             // the download ends verified
  int gets = 0;                // requests the server saw
  std::vector<std::string> ranges;  // their Range headers, in order
  std::vector<int64_t> slept;       // pauses between requests
  const char* line = "";       // a line of the log, or of the error when it fails
};

std::string Md5Of(const std::string& bytes) {
  std::string hex, err;
  utils::Md5WithBytes(bytes, &hex, &err);
  return hex;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7919 + i / 251) & 0xff);
  return s;
}

class Resume : public ::testing::Test {
 protected:
  const std::string file = Bytes(300000);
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
  void Serve(const httplib::Request& req, httplib::Response& res) {
    int n;
    {
      std::lock_guard<std::mutex> lock(mu);
      ranges.push_back(req.get_header_value("Range"));
      if_ranges.push_back(req.get_header_value("If-Range"));
      n = int(ranges.size());
    }
    // This server answers ranges itself, as scripted; httplib's own handling is kept out.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string etag = s.changing ? "\"v" + std::to_string(n) + "\"" : "\"v1\"";
    res.set_header("ETag", etag);
    std::string range = req.get_header_value("Range");
    size_t from = 0;
    bool use_range = !range.empty() && !s.ignore_range &&
                     (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag);
    if (use_range && s.refuse_range) {
      res.status = 416;
      return;
    }
    if (use_range && s.empty_later && n > 1) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + range.substr(6) + std::to_string(file.size() - 1) + "/" +
                                          std::to_string(file.size()));
      res.set_content("", "application/octet-stream");
      return;
    }
    if (use_range) {
      from = std::stoul(range.substr(6));
      res.status = 206;
      size_t shown = s.wrong_range ? 0 : from;
      res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" + std::to_string(file.size() - 1) + "/" +
                                          std::to_string(file.size()));
    }
    const int64_t cut = n == 1 ? s.cut_first : s.cut_later;
    const int64_t stall = n == 1 ? s.stall_first : -1;
    res.set_content_provider(
        file.size() - from, "application/octet-stream",
        [this, from, cut, stall](size_t off, size_t len, httplib::DataSink& sink) {
          if (cut >= 0 && int64_t(off) >= cut) return false;
          if (stall >= 0 && int64_t(off) >= stall) {
            // Silent until the client asks again (libcurl's speed is an average over its last
            // five seconds, so a stall shows a few seconds after the limit), then closed.
            auto asked_again = [this] {
              std::lock_guard<std::mutex> lock(mu);
              return ranges.size() > 1;
            };
            for (int i = 0; i < 400 && !stopping && !asked_again(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
          }
          size_t m = std::min<size_t>(len, 16384);
          if (cut >= 0) m = std::min<size_t>(m, size_t(cut) - off);
          if (stall >= 0) m = std::min<size_t>(m, size_t(stall) - off);
          return sink.write(file.data() + from + off, m);
        });
  }
};

TEST_F(Resume, ACutDownloadAsksForTheRestUntilItArrivesOrStopsMakingProgress) {
  const std::string r1 = "bytes=100000-";
  Script cases[] = {
      {.name = "healthy", .ok = true, .gets = 1, .ranges = {""}, .line = "Verifying md5 checksum success"},
      {.name = "cut once", .cut_first = 100000, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download cut at 100000 of 300000 bytes (transfer closed with 200000 bytes remaining to read), "
               "asking for the rest"},
      {.name = "cut every 70000 bytes", .cut_first = 70000, .cut_later = 70000, .ok = true, .gets = 5,
       .ranges = {"", "bytes=70000-", "bytes=140000-", "bytes=210000-", "bytes=280000-"},
       .line = "download cut at 210000 of 300000"},
      {.name = "stalled", .stall_first = 100000, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download cut at 100000 of 300000 bytes (nothing received for 1 s), asking for the rest"},
      {.name = "ranges ignored", .cut_first = 100000, .ignore_range = true, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {.name = "file changed", .cut_first = 100000, .changing = true, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {.name = "another part sent", .cut_first = 100000, .wrong_range = true, .ok = true, .gets = 3,
       .ranges = {"", r1, ""},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent another part of the file)"},
      {.name = "range refused", .cut_first = 100000, .refuse_range = true, .ok = true, .gets = 3,
       .ranges = {"", r1, ""}, .line = "(the server cannot send the rest (416 Range Not Satisfiable))"},
      {.name = "ranges ignored and every reply cut", .cut_first = 100000, .cut_later = 100000, .ignore_range = true,
       .gets = 3, .ranges = {"", r1, r1}, .line = "the download cannot be resumed: the server sent the whole file again"},
      {.name = "no progress after the cut", .cut_first = 100000, .cut_later = 0, .gets = 5,
       .ranges = {"", r1, r1, r1, r1}, .slept = {1, 2, 4}, .line = "transfer closed with 200000 bytes remaining to read"},
      // The closing error is the last request's, not the cut's before them.
      {.name = "replies that end early bring nothing", .cut_first = 100000, .empty_later = true, .gets = 5,
       .ranges = {"", r1, r1, r1, r1}, .slept = {1, 2, 4}, .line = "the reply ended early"},
      {.name = "over the cap", .max_bytes = 200000, .gets = 1, .ranges = {""},
       .line = "the reply is larger than 200000 bytes"},
  };
  for (const Script& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      ranges.clear();
      if_ranges.clear();
      s = c;
    }
    clock.slept.clear();
    std::string out = dir + "/" + std::to_string(&c - cases) + ".bin";
    testutil::CapturedLog log;
    fetch::Result<> got = fetch::FetchFileAndCheck(
        server.URL() + "/f", Md5Of(file), out,
        fetch::Limits{.max_bytes = c.max_bytes, .stall_seconds = 1, .clock = clock.Clock()});
    const bool ok = got.has_value();
    const std::string err = ok ? "" : got.error().text;
    std::string text = log.Text();
    EXPECT_EQ(ok, c.ok) << err << "\n" << text;
    EXPECT_EQ(int(ranges.size()), c.gets) << text;
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(clock.slept, c.slept);
    EXPECT_NE((c.ok ? text : err).find(c.line), std::string::npos) << (c.ok ? text : err);
    EXPECT_EQ(std::filesystem::exists(out), c.ok);
    if (c.ok) {
      EXPECT_TRUE(ReadAll(out) == file);
    }
    // Every request for the rest names the version it continues.
    for (size_t i = 1; i < if_ranges.size(); ++i) {
      if (!ranges[i].empty()) {
        EXPECT_EQ(if_ranges[i], "\"v1\"") << i;
      }
    }
  }
}

}  // namespace resume
