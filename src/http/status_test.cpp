// Tests of the status line texts: the server's reason phrase, else the standard one.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/http.h"

namespace http {
namespace {

TEST(Http, StatusLineText) {
  struct Case {
    long code;
    std::string first_line, want;
  };
  const Case cases[] = {
      {404, "HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {200, "HTTP/1.1 200 Fine By Me\r\n", "200 Fine By Me"},  // the server's words win
      {200, "HTTP/2 200 \r\n", "200 OK"},
      {503, "HTTP/2 503\r\n", "503 Service Unavailable"},
      {502, "HTTP/1.1 502\r\n", "502 Bad Gateway"},
      {504, "", "504 Gateway Timeout"},
      {299, "HTTP/2 299 \r\n", "299"},
      {299, "HTTP/1.0 299 Odd  \r\n", "299 Odd"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.code, c.first_line), c.want) << c.first_line;
}

TEST(Http, ReasonPhrasesAreOnePerCodeAndFitAStatusLine) {
  // The phrase stands in for a reason the server left out, inside an error line: it must be
  // printable words, belong to one code only (a shifted or copied entry shows up here), and
  // exist only for status codes.
  std::map<std::string, long> seen;
  for (long code = -1; code < 1000; ++code) {
    std::string phrase(ReasonPhrase(code));
    if (code < 100 || code > 599) {
      EXPECT_EQ(phrase, "") << code;
      continue;
    }
    if (phrase.empty()) continue;
    EXPECT_NE(phrase.front(), ' ') << code;
    EXPECT_NE(phrase.back(), ' ') << code;
    for (char c : phrase) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << code << " " << phrase;
    auto [it, fresh] = seen.emplace(phrase, code);
    EXPECT_TRUE(fresh) << phrase << " for both " << it->second << " and " << code;
  }
  // Every class the program reports has its base code, and the codes a file server or proxy
  // commonly answers with are named.
  for (long code : {100L, 200L, 300L, 400L, 500L, 403L, 404L, 408L, 429L, 502L, 503L, 504L})
    EXPECT_NE(ReasonPhrase(code), "") << code;
  EXPECT_EQ(StatusLine(404, ""), "404 " + std::string(ReasonPhrase(404)));
}

}  // namespace
}  // namespace http
