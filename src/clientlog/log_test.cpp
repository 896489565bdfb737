#include "clientlog/log.h"

#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Captures what the logger writes while the fixture lives.
struct LogCapture : ::testing::Test {
  int fds[2];
  void SetUp() override {
    ASSERT_EQ(pipe(fds), 0);
    clientlog::SetOutputFd(fds[1]);
  }
  void TearDown() override {
    clientlog::SetOutputFd(2);
    clientlog::Level = 1;
    close(fds[0]);
    close(fds[1]);
  }
  std::string Drain() {
    clientlog::SetOutputFd(2);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    fds[1] = -1;
    return out;
  }
};

TEST(LogFormat, Verbs) {
  struct Case {
    const char* format;
    std::vector<clientlog::Arg> args;
    const char* want;
  } cases[] = {
      {"plain", {}, "plain"},
      {"filepath:%s", {"a b"}, "filepath:a b"},
      {"round %d/%d\n", {int64_t(2), int64_t(60)}, "round 2/60\n"},
      {"packedData, %+v\n", {"{TaskID:t}"}, "packedData, {TaskID:t}\n"},
      {"invalid value %q for flag -%s: %v", {"a\"b\n", "t", "parse error"},
       "invalid value \"a\\\"b\\n\" for flag -t: parse error"},
      {"100%% done", {}, "100% done"},
      {"missing %s", {}, "missing %!s(MISSING)"},
      {"trailing %", {}, "trailing %"},
  };
  for (auto& c : cases) EXPECT_EQ(clientlog::Format(c.format, c.args), c.want) << c.format;
}

TEST(LogFormat, QuoteEscapesLikeGo) {
  EXPECT_EQ(clientlog::Quote(""), "\"\"");
  EXPECT_EQ(clientlog::Quote("abc"), "\"abc\"");
  EXPECT_EQ(clientlog::Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(clientlog::Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(clientlog::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(clientlog::Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

TEST(LogFormat, LineLayout) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 2;
  EXPECT_EQ(clientlog::FormatLine("[h:8080] aB3k ", tm, "[INFO] Start fetching protect apk files"),
            "[h:8080] aB3k 2024/03/05 09:07:02 [INFO] Start fetching protect apk files\n");
  // A message that ends with a line feed gets no second one.
  EXPECT_EQ(clientlog::FormatLine("p ", tm, "[INFO] Done, file saved at /x \n"),
            "p 2024/03/05 09:07:02 [INFO] Done, file saved at /x \n");
  // A line feed inside the message starts a bare line.
  EXPECT_EQ(clientlog::FormatLine("p ", tm, "[DEBUG] a\nb\n"), "p 2024/03/05 09:07:02 [DEBUG] a\nb\n");
  // The largest year the C library can give still prints whole.
  tm.tm_year = INT_MAX;
  EXPECT_EQ(clientlog::FormatLine("p ", tm, "m"), "p 2147485547/03/05 09:07:02 m\n");
}

TEST_F(LogCapture, LevelsAndPrefix) {
  clientlog::InitLog(false, "127.0.0.1:9");
  clientlog::Debugf("hidden %s", "x");
  clientlog::Infof("info %d", 5);
  clientlog::Errorf("err %s", "y");
  clientlog::Error("file md5 mismatch");
  clientlog::Error("read response body error", "unexpected EOF");
  clientlog::Error("100% sure ", "e%s");
  std::string out = Drain();
  std::regex line(R"(\[127\.0\.0\.1:9\] [a-zA-Z0-9]{4} \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> msgs;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string l = out.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    msgs.push_back(m[1]);
    start = end + 1;
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"[INFO] info 5", "[ERROR] err y", "[ERROR] file md5 mismatch",
                                            "[ERROR] read response body errorunexpected EOF",
                                            "[ERROR] 100% sure e%s"}));
  EXPECT_EQ(clientlog::Q.size(), 4u);
}

TEST_F(LogCapture, VerboseShowsDebugAndEmptyHostUsesDefault) {
  clientlog::InitLog(true, "");
  clientlog::Debugf("version:%s\n", "6.5.0");
  std::string out = Drain();
  EXPECT_EQ(out.rfind("[www.", 0), 0u) << out;
  EXPECT_NE(out.find("[DEBUG] version:6.5.0\n"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LogCapture, LinesFromTwoThreadsNeverMix) {
  clientlog::InitLog(false, "h");
  std::string a(3000, 'a'), b(3000, 'b');
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  });
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) clientlog::Infof("%s", a);
  });
  for (int i = 0; i < 200; ++i) clientlog::Infof("%s", b);
  t.join();
  clientlog::SetOutputFd(2);
  close(fds[1]);
  fds[1] = -1;
  reader.join();
  size_t start = 0, lines = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string l = out.substr(start, end - start);
    std::string msg = l.substr(l.find("[INFO] ") + 7);
    EXPECT_TRUE(msg == a || msg == b);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
