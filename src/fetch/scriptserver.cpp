// Test-only: the scripted file server's replies, and one fetch against it checked.
#include "fetch/scriptserver.h"

namespace resume {

void Resume::Serve(const httplib::Request& req, httplib::Response& res) {
  int n;
  {
    std::lock_guard<std::mutex> lock(mu);
    ranges.push_back(req.get_header_value("Range"));
    if_ranges.push_back(req.get_header_value("If-Range"));
    n = int(ranges.size());
  }
  clock.now += s.clock_step;
  // This server answers ranges itself, as scripted; httplib's own handling is kept out.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (s.endless) return ServeEndless(res);
  const std::string etag = s.changing ? "\"v" + std::to_string(n) + "\"" : s.etag;
  if (!etag.empty()) res.set_header("ETag", etag);
  if (*s.last_modified != '\0') res.set_header("Last-Modified", s.last_modified);
  if (*s.date != '\0') res.set_header("Date", s.date);
  if (n > 1 && n <= 1 + s.unavailable) {
    res.status = 503;
    res.set_content("restarting", "text/plain");
    return;
  }
  std::string range = req.get_header_value("Range");
  const std::string if_range = req.get_header_value("If-Range");
  size_t from = 0;
  bool use_range = !range.empty() && !s.ignore_range &&
                   (if_range.empty() || if_range == etag || if_range == s.last_modified);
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
  const int64_t cut = n == 1 ? s.cut_first : (n % 2 == 0 && s.cut_even >= 0 ? s.cut_even : s.cut_later);
  ServeBody(res, from, cut, n == 1 ? s.stall_first : -1);
}

void Resume::ServeEndless(httplib::Response& res) {
  static const std::string chunk(64 << 10, 'e');
  res.set_chunked_content_provider("application/octet-stream", [this](size_t off, httplib::DataSink& sink) {
    // Endless but for a bound that keeps a broken client from filling this machine's disk.
    if (stopping || off >= (size_t(256) << 20)) return false;
    return sink.write(chunk.data(), chunk.size());
  });
}

void Resume::ServeBody(httplib::Response& res, size_t from, int64_t cut, int64_t stall) {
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

void Resume::Check(const Script& c, size_t index) {
  SCOPED_TRACE(c.name);
  {
    std::lock_guard<std::mutex> lock(mu);
    ranges.clear();
    if_ranges.clear();
    s = c;
    if (file.size() != c.size) file = Bytes(c.size);
  }
  clock.slept.clear();
  fetch::Limits limits{.max_bytes = c.max_bytes, .stall_seconds = 1, .clock = clock.Clock()};
  if (c.reserve_left >= 0) {
    struct statvfs v;
    ASSERT_EQ(statvfs(dir.c_str(), &v), 0);
    limits.reserve_bytes = int64_t(v.f_bavail) * int64_t(v.f_frsize) - c.reserve_left;
  }
  std::string out = dir + "/" + std::to_string(index) + ".bin";
  testutil::CapturedLog log;
  fetch::Result<> got = fetch::FetchFileAndCheck(server.URL() + "/f", Md5Of(file), out, limits);
  const bool ok = got.has_value();
  const std::string err = ok ? "" : got.error().text;
  std::string text = log.Text();
  EXPECT_EQ(ok, c.ok) << err << "\n" << text;
  if (c.gets >= 0) {
    EXPECT_EQ(int(ranges.size()), c.gets) << text;
  }
  if (!c.ranges.empty()) {
    EXPECT_EQ(ranges, c.ranges);
  }
  EXPECT_EQ(clock.slept, c.slept);
  EXPECT_NE((c.ok ? text : err).find(c.line), std::string::npos) << (c.ok ? text : err);
  if (c.cut_lines >= 0) {
    int lines = 0;
    for (size_t at = text.find("download cut at "); at != std::string::npos; at = text.find("download cut at ", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.cut_lines) << text;
  }
  EXPECT_EQ(std::filesystem::exists(out), c.ok);
  if (c.ok) {
    EXPECT_TRUE(ReadAll(out) == file);
  }
  // Nothing is left behind in the output's directory but the verified file.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().rfind(".kelvane-", 0), std::string::npos) << e.path();
  }
  // Every request for the rest names the version it continues, when it has a strong one.
  for (size_t i = 1; i < if_ranges.size(); ++i) {
    if (!ranges[i].empty()) {
      EXPECT_EQ(if_ranges[i], c.if_range) << i;
    }
  }
}

}  // namespace resume
