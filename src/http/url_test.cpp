// Tests of download addresses percent-encoded.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/http.h"

namespace http {
namespace {

// Download addresses from replies: bytes a URL may not hold are escaped, escapes already there,
// the authority and everything a URL may hold are kept.
TEST(Http, EncodeURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/files/my app.apk", "http://h/files/my%20app.apk"},
      {"http://h/files/my%20app.apk", "http://h/files/my%20app.apk"},
      {"http://h/files/a%2Fb%zz%4", "http://h/files/a%2Fb%25zz%254"},
      {"https://u:p@h:8443/a/b.apk?x=1&y=a b#frag ment", "https://u:p@h:8443/a/b.apk?x=1&y=a%20b#frag%20ment"},
      {"http://h/\"<>\\^`{|}\t\x7f", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%09%7F"},
      {"http://h/d\xc3\xa9j\xc3\xa0.apk", "http://h/d%C3%A9j%C3%A0.apk"},
      {"http://h/~a-b_c.d!$&'()*+,;=:@/?", "http://h/~a-b_c.d!$&'()*+,;=:@/?"},
      {"http://h", "http://h"},
      {"http://h?q=a b", "http://h?q=a%20b"},
      {"no scheme here", "no scheme here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeURL(in), want) << in;
}

}  // namespace
}  // namespace http
