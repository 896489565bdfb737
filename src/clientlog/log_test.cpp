// Tests of the console log: the format verbs, escaping and masking, the line layout, levels and
// prefix, the signal-safe line, a status line ended by a log line, and lines from two threads.
#include "clientlog/log.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/utils.h"

namespace {

// The message of a log line after the prefix "[host] TAG YYYY/MM/DD HH:MM:SS "; false when the
// line has no such prefix.
bool MessageAfterPrefix(const std::string& line, const std::string& host, std::string* message) {
  const std::string head = "[" + host + "] ";
  const std::string shape = "AAAA 9999/99/99 99:99:99 ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[head.size() + i]);
    bool ok = shape[i] == 'A' ? std::isalnum(c) != 0 : shape[i] == '9' ? std::isdigit(c) != 0 : c == shape[i];
    if (!ok) return false;
  }
  *message = line.substr(head.size() + shape.size());
  return true;
}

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

// Values from replies, addresses and errors cannot drive the terminal or forge a line; the
// format's own line feeds stay.
TEST(LogFormat, ValuesAreEscapedAndPasswordsMasked) {
  struct Case {
    const char* format;
    std::vector<clientlog::Arg> args;
    std::string want;
  } cases[] = {
      {"message: %s", {"a\nb"}, "message: a\\nb"},
      {"error: %s\n", {"\x1b]0;title\x07\x1b[31mred"}, "error: \\x1b]0;title\\a\\x1b[31mred\n"},
      {"%s", {std::string("nul\0 del\x7f tab\t cr\r", 18)}, "nul\\x00 del\\x7f tab\\t cr\\r"},
      {"%v", {"x\n[INFO] Verifying md5 checksum success"}, "x\\n[INFO] Verifying md5 checksum success"},
      {"kept: h\xc3\xa9 \\ \"q\" %s", {"h\xc3\xa9 \\"}, "kept: h\xc3\xa9 \\ \"q\" h\xc3\xa9 \\"},
      {"upload apk to: %s,(%d)", {"http://user:pw@127.0.0.1:9", int64_t(600)}, "upload apk to: http://user:***@127.0.0.1:9,(600)"},
      {"%s", {"{Host:https://u:p%40ss@h/a?b=http://x:y@z URL:/f}"}, "{Host:https://u:***@h/a?b=http://x:***@z URL:/f}"},
      {"%s", {"http://user@h/ mailto:a:b@c ftp://a:b:c@d@e"}, "http://user@h/ mailto:a:b@c ftp://a:***@e"},
      {"%q", {"http://u:secret@h\n"}, "\"http://u:***@h\\n\""},
      // C1 controls as UTF-8 (U+009B is CSI, like ESC [), bidirectional overrides and isolates,
      // line and paragraph separators; a lone C1 byte; their neighbours are kept.
      {"%s", {"a\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0" "b"}, "a\\u009b2J\\u0080\\u009f\xc2\xa0" "b"},
      {"%s", {"\xe2\x80\xaegpj.exe\xe2\x80\xaa\xe2\x80\xad\xe2\x80\xa9"}, "\\u202egpj.exe\\u202a\\u202d\\u2029"},
      {"%s", {"x\xe2\x80\xa8[INFO] y\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xa7\xe2\x80\xaf"},
       "x\\u2028[INFO] y\\u2066\\u2069\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xa7\xe2\x80\xaf"},
      {"%s", {"lone \x9b" "1m \x85 \xa0 \xff"}, "lone \\x9b1m \\x85 \xa0 \xff"},
      {"%q", {"\xc2\x9b\xe2\x80\xae"}, "\"\\u009b\\u202e\""},
  };
  for (auto& c : cases) EXPECT_EQ(clientlog::Format(c.format, c.args), c.want) << c.format;
  EXPECT_EQ(clientlog::MaskPasswords("no address: here"), "no address: here");
  EXPECT_EQ(clientlog::MaskPasswords("://a:b@c"), "://a:b@c");
}

TEST(LogFormat, SignalLineFromStartUpState) {
  clientlog::InitLog(false, "h:1");
  const std::string prefix = "[h:1] " + clientlog::Q + " ";
  // The handler's own arithmetic gives the same date and time as the C library, at the UTC
  // offset of the start.
  std::time_t start = std::time(nullptr);
  std::tm local{};
  localtime_r(&start, &local);
  for (int64_t now : {int64_t(0), int64_t(951782400), int64_t(1709629622), int64_t(4107542399), int64_t(1e10)}) {
    char buf[256];
    size_t n = clientlog::FormatSignalLine(buf, sizeof buf, now, "error: Segmentation fault");
    std::time_t t = std::time_t(now + local.tm_gmtoff);
    std::tm tm{};
    gmtime_r(&t, &tm);
    EXPECT_EQ(std::string(buf, n), clientlog::FormatLine(prefix, tm, "[ERROR] error: Segmentation fault")) << now;
  }
  // A line too long for the buffer is cut and still ends with a line feed.
  char small[40];
  size_t n = clientlog::FormatSignalLine(small, sizeof small, 0, std::string(100, 'm'));
  EXPECT_EQ(n, sizeof small);
  EXPECT_EQ(small[n - 1], '\n');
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
  clientlog::Error("read response body error", "bad\r\nhttp://a:b@c");
  std::string out = Drain();
  std::vector<std::string> msgs;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string l = out.substr(start, end - start);
    std::string msg;
    ASSERT_TRUE(MessageAfterPrefix(l, "127.0.0.1:9", &msg)) << l;
    msgs.push_back(msg);
    start = end + 1;
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"[INFO] info 5", "[ERROR] err y", "[ERROR] file md5 mismatch",
                                            "[ERROR] read response body errorunexpected EOF",
                                            "[ERROR] 100% sure e%s",
                                            "[ERROR] read response body errorbad\\r\\nhttp://a:***@c"}));
  EXPECT_EQ(clientlog::Q.size(), 4u);
}

TEST_F(LogCapture, VerboseShowsDebugAndEmptyHostUsesDefault) {
  clientlog::InitLog(true, "");
  clientlog::Debugf("version:%s\n", "6.5.0");
  std::string out = Drain();
  EXPECT_EQ(out.rfind("[" + std::string(utils::kDefaultHost) + "] ", 0), 0u) << out;
  EXPECT_NE(out.find("[DEBUG] version:6.5.0\n"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LogCapture, LogLineEndsAnOpenStatusLineFirst) {
  clientlog::InitLog(false, "h");
  clientlog::DrawStatus(fds[1], " 10% bar");
  clientlog::Infof("one");
  clientlog::Infof("two");  // the status line was ended once already
  clientlog::DrawStatus(fds[1], " 50% bar");
  clientlog::EndStatus(fds[1], "100% bar");
  clientlog::Infof("three");
  clientlog::WritePlain(fds[1], " 20% plain");
  clientlog::Infof("four");
  std::vector<std::string> parts;
  std::string out = Drain();
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string l = out.substr(start, end - start);
    std::string msg;
    parts.push_back(MessageAfterPrefix(l, "h", &msg) ? msg : l);
    start = end + 1;
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"\r 10% bar", "[INFO] one", "[INFO] two", "\r 50% bar\r100% bar",
                                             "[INFO] three", " 20% plain", "[INFO] four"}));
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
