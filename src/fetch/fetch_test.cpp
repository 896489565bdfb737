#include "fetch/fetch.h"

#include <gtest/gtest.h>

namespace {

TEST(Mirrors, AddressChoice) {
  struct Case {
    const char *host, *url, *backup;
    bool mirror;
    const char* want;
  } cases[] = {
      {"http://h", "/a.apk", "http://m/x", true, "http://m/x"},
      {"http://h", "/a.apk", "", true, ""},
      {"http://h", "/a.apk", "http://m/x", false, "http://h/a.apk"},
      {"http://h/", "a.apk", "", false, "http://h/a.apk"},
      {"http://h/", "/a.apk", "", false, "http://h/a.apk"},
      {"http://h//", "/a.apk", "", false, "http://h//a.apk"},
      {"http://h", "", "", false, "http://h/"},
  };
  for (auto& c : cases) {
    status::PackData d;
    d.Host = c.host;
    d.URL = c.url;
    d.BackupURL = c.backup;
    EXPECT_EQ(fetch::chooseMirrors(d, c.mirror), c.want) << c.host << " " << c.url;
  }
}

}  // namespace
