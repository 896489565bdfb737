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
#include "utils/utils.h"

namespace resume {

// The pauses between requests, recorded instead of slept.
std::vector<int64_t> g_slept;
void RecordSleep(int64_t seconds) { g_slept.push_back(seconds); }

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
  int64_t max_bytes = -1;      // the caller's cap
  bool ok;                     // the download ends verified
  int gets;                    // requests the server saw
  std::vector<std::string> ranges;  // their Range headers, in order
  std::vector<int64_t> slept;       // pauses between requests
  const char* line;            // a line of the log, or of the error when it fails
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

  void SetUp() override {
    g_slept.clear();
    utils::SetSleeper(RecordSleep);
    fetch::SetStallSecondsForTests(1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-resume-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    server.srv.Get("/f", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    stopping = true;
    server.Stop();
    fetch::SetStallSecondsForTests(0);
    utils::SetSleeper(nullptr);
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
      {"healthy", -1, -1, -1, false, false, false, false, -1, true, 1, {""}, {}, "Verifying md5 checksum success"},
      {"cut once", 100000, -1, -1, false, false, false, false, -1, true, 2, {"", r1}, {},
       "download cut at 100000 of 300000 bytes (transfer closed with 200000 bytes remaining to read), asking for the rest"},
      {"cut every 70000 bytes", 70000, 70000, -1, false, false, false, false, -1, true, 5,
       {"", "bytes=70000-", "bytes=140000-", "bytes=210000-", "bytes=280000-"}, {}, "download cut at 210000 of 300000"},
      {"stalled", -1, -1, 100000, false, false, false, false, -1, true, 2, {"", r1}, {},
       "download cut at 100000 of 300000 bytes (nothing received for 1 s), asking for the rest"},
      {"ranges ignored", 100000, -1, -1, true, false, false, false, -1, true, 2, {"", r1}, {},
       "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {"file changed", 100000, -1, -1, false, false, false, true, -1, true, 2, {"", r1}, {},
       "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {"another part sent", 100000, -1, -1, false, true, false, false, -1, true, 3, {"", r1, ""}, {},
       "download starts over at byte 0 after 100000 of 300000 bytes (the server sent another part of the file)"},
      {"range refused", 100000, -1, -1, false, false, true, false, -1, true, 3, {"", r1, ""}, {},
       "(the server cannot send the rest (416 Range Not Satisfiable))"},
      {"ranges ignored and every reply cut", 100000, 100000, -1, true, false, false, false, -1, false, 3,
       {"", r1, r1}, {}, "the download cannot be resumed: the server sent the whole file again"},
      {"no progress after the cut", 100000, 0, -1, false, false, false, false, -1, false, 5,
       {"", r1, r1, r1, r1}, {1, 2, 4}, "transfer closed with 200000 bytes remaining to read"},
      {"over the cap", -1, -1, -1, false, false, false, false, 200000, false, 1, {""}, {},
       "the reply is larger than 200000 bytes"},
  };
  for (const Script& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      ranges.clear();
      if_ranges.clear();
      s = c;
    }
    g_slept.clear();
    std::string out = dir + "/" + std::to_string(&c - cases) + ".bin", err;
    testutil::CapturedLog log;
    bool ok = fetch::FetchFileAndCheck(server.URL() + "/f", Md5Of(file), out, &err, nullptr, c.max_bytes);
    std::string text = log.Text();
    EXPECT_EQ(ok, c.ok) << err << "\n" << text;
    EXPECT_EQ(int(ranges.size()), c.gets) << text;
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(g_slept, c.slept);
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
