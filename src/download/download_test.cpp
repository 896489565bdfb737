/*
 * Checks the plain-data helpers of the download module against exact expected results: the text
 * form of a pack record, the decoding of a service reply, the bytes of a cached-lookup body and
 * the choice of download address. The tests share no state; each builds its input, calls one
 * function and compares the result, and the two table-driven ones name the failing row by its
 * input.
 */
#include "download/download.h"

#include <gtest/gtest.h>

namespace {

TEST(PackDataText, FieldNamesInOrder) {
  download::PackData d{"t1", 100, "/p/a.apk", "post success", "http://h", "", "0123"};
  EXPECT_EQ(download::ToText(d),
            "{TaskID:t1 Status:100 URL:/p/a.apk Message:post success Host:http://h BackupURL: MD5:0123}");
}

// Keys match in any letter case, and a missing or null field keeps its zero value, so
// {"success":true} alone gives Status 0. A value of the wrong JSON type fails the whole decode: a
// quoted "100" is refused, not converted.
TEST(PackReply, DecodingRules) {
  struct Case {
    const char* body;
    bool ok;
    bool success;
    int64_t status;
    std::string task, host;
  } cases[] = {
      {R"({"success":true,"data":{"task_id":"t","status":100,"host":"http://h"}})", true, true, 100, "t", "http://h"},
      {R"({"Success":true,"Data":{"Task_ID":"t","STATUS":0}})", true, true, 0, "t", ""},
      {R"({"success":true})", true, true, 0, "", ""},
      {R"({"success":true,"data":{"status":null,"md5":null}})", true, true, 0, "", ""},
      {R"({"success":true,"data":{"status":"100"}})", false, false, 0, "", ""},
      {R"({"success":true,"data":{"task_id":7}})", false, false, 0, "", ""},
      {R"({"success":true,"data":[]})", false, false, 0, "", ""},
      {R"({"success":1})", false, false, 0, "", ""},
      {"<html>", false, false, 0, "", ""},
  };
  for (auto& c : cases) {
    download::PackResponse r;
    std::string err;
    bool ok = download::DecodePackResponse(c.body, &r, &err);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!ok) continue;
    EXPECT_EQ(r.Success, c.success) << c.body;
    EXPECT_EQ(r.Data.Status, c.status) << c.body;
    EXPECT_EQ(r.Data.TaskID, c.task) << c.body;
    EXPECT_EQ(r.Data.Host, c.host) << c.body;
  }
}

TEST(CachedLookup, BodyBytes) {
  EXPECT_EQ(download::CachedLookupBody("ak", "", "d41d8cd98f00b204e9800998ecf8427e", "", "", "s", "1700000000"),
            R"({"akey":"ak","lib":"","md5":"d41d8cd98f00b204e9800998ecf8427e","shellType":"","shellVersion":"",)"
            R"("sign":"s","timestamp":"1700000000"})"
            "\n");
  EXPECT_EQ(download::CachedLookupBody("a\"k", "a.so&<b>.so", "m", "x\ty", "\xff", "s", "1"),
            "{\"akey\":\"a\\\"k\",\"lib\":\"a.so\\u0026\\u003cb\\u003e.so\",\"md5\":\"m\",\"shellType\":\"x\\ty\","
            "\"shellVersion\":\"\\ufffd\",\"sign\":\"s\",\"timestamp\":\"1\"}\n");
}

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
    download::PackData d;
    d.Host = c.host;
    d.URL = c.url;
    d.BackupURL = c.backup;
    EXPECT_EQ(download::chooseMirrors(d, c.mirror), c.want) << c.host << " " << c.url;
  }
}

}  // namespace
