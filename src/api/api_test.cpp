// Tests of the service's interface: requests as sent, reply decoding, typed replies.
#include "api/api.h"

#include <gtest/gtest.h>

namespace {

// The initializer follows the declaration order of PackData, so reordering its fields breaks this
// test. The empty backup address still prints its name, followed directly by the separating space.
TEST(PackDataText, FieldNamesInOrder) {
  api::PackData d{"t1", 100, "/p/a.apk", "post success", "http://h", "", "0123"};
  EXPECT_EQ(api::ToText(d),
            "{TaskID:t1 Status:100 URL:/p/a.apk Message:post success Host:http://h BackupURL: MD5:0123}");
}

// Member names match in any letter case, and an absent or null member leaves its default. A member
// of the wrong type, such as "100" in quotes for the status, rejects the whole reply.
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
    api::PackResponse r;
    std::string err;
    bool ok = api::DecodePackResponse(c.body, &r, &err);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!ok) continue;
    EXPECT_EQ(r.Success, c.success) << c.body;
    EXPECT_EQ(r.Data.Status, c.status) << c.body;
    EXPECT_EQ(r.Data.TaskID, c.task) << c.body;
    EXPECT_EQ(r.Data.Host, c.host) << c.body;
  }
}

// Of repeated members the last in the document wins, even when their case differs. A decoder that
// went through sorted names would meet "MESSAGE" before "message" and wrongly end with "a". A bare
// null is a valid reply with all defaults, while an array, an empty body or text after the object
// is refused.
TEST(ApkReply, DecodingRules) {
  struct Case {
    const char* body;
    bool ok;
    bool success;
    std::string message, task;
    size_t entries;  // members of "data", a null one included
  } cases[] = {
      {R"({"success":true,"data":{"taskId":"t1"}})", true, true, "", "t1", 1},
      {R"({"SUCCESS":true,"Message":"m","DATA":{"taskId":"t1","other":"x"}})", true, true, "m", "t1", 2},
      {R"({"success":true,"message":"a","message":"b"})", true, true, "b", "", 0},
      {R"({"success":true,"message":"a","MESSAGE":"b"})", true, true, "b", "", 0},  // document order
      {R"({"success":true,"Message":"a","message":"b"})", true, true, "b", "", 0},
      {R"({"success":true,"data":null})", true, true, "", "", 0},
      {R"({"success":true,"data":{"taskid":"lower"}})", true, true, "", "", 1},  // map keys are exact
      {R"({"success":true,"data":{"taskId":null}})", true, true, "", "", 1},
      {R"({"success":null,"stime":null,"unknown":[1,2]})", true, false, "", "", 0},
      {R"(null)", true, false, "", "", 0},
      {R"({"success":"true"})", false, false, "", "", 0},
      {R"({"success":true,"data":{"taskId":5}})", false, false, "", "", 0},
      {R"({"success":true,"data":"x"})", false, false, "", "", 0},
      {R"({"stime":1.5})", false, false, "", "", 0},
      {R"({"code":"1"})", false, false, "", "", 0},
      {R"([1])", false, false, "", "", 0},
      {"", false, false, "", "", 0},
      {"not json", false, false, "", "", 0},
      {R"({"success":true} trailing)", false, false, "", "", 0},
  };
  for (auto& c : cases) {
    api::ApkServerResponse r;
    std::string err;
    bool ok = api::DecodeApkServerResponse(c.body, &r, &err);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!ok) {
      // A refusal must also say why, as the caller has nothing else to report.
      EXPECT_FALSE(err.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(r.Success, c.success) << c.body;
    EXPECT_EQ(r.Message, c.message) << c.body;
    // count comes first because operator[] would insert a missing "taskId" and spoil the size
    // check that follows.
    EXPECT_EQ(r.Data.count("taskId") ? r.Data["taskId"] : "", c.task) << c.body;
    // A null member still counts, stored as empty text: {"taskId":null} gives one entry.
    EXPECT_EQ(r.Data.size(), c.entries) << c.body;
  }
}

TEST(CachedLookup, BodyBytes) {
  // The body is compared byte for byte: keys sorted, empty values kept, and a line feed at the
  // end.
  EXPECT_EQ(api::CachedLookupBody("ak", "", "d41d8cd98f00b204e9800998ecf8427e", "", "", "s", "1700000000"),
            R"({"akey":"ak","lib":"","md5":"d41d8cd98f00b204e9800998ecf8427e","shellType":"","shellVersion":"",)"
            R"("sign":"s","timestamp":"1700000000"})"
            "\n");
  EXPECT_EQ(api::CachedLookupBody("a\"k", "a.so&<b>.so", "m", "x\ty", "\xff", "s", "1"),
            "{\"akey\":\"a\\\"k\",\"lib\":\"a.so\\u0026\\u003cb\\u003e.so\",\"md5\":\"m\",\"shellType\":\"x\\ty\","
            "\"shellVersion\":\"\\ufffd\",\"sign\":\"s\",\"timestamp\":\"1\"}\n");
}

// Each exchange: method, address, headers, body and time limit, as sent.
TEST(Exchanges, Requests) {
  // Must live as long as the table, since the cached and key requests are built on a view of these
  // bytes.
  const std::string body = "B";
  struct Case {
    const char* name;
    http::Request req;
    const char* method;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    long timeout;
  } cases[] = {
      {"cached", api::CachedLookup("http://s", body), "POST", "http://s/api/v5/apk/cached",
       {"Content-Type: application/json"}, "B", 0},
      {"upload", api::Upload("http://s", "q1", 600, "multipart/form-data; boundary=b"), "POST",
       "http://s/api/v5/apk?Q=q1", {"Content-Type: multipart/form-data; boundary=b"}, "", 600},
      {"upload without limit", api::Upload("http://s", "q1", -3, "t"), "POST", "http://s/api/v5/apk?Q=q1",
       {"Content-Type: t"}, "", 0},
      {"key", api::KeyPackage("http://s", "q2", 7, "t", body), "POST", "http://s/api/v5/apk/genkey?Q=q2",
       {"Content-Type: t"}, "B", 7},
      {"status", api::StatusQuery("http://s", "t 1&x=y", "a/k"), "GET",
       "http://s/api/v5/apk/status?task_id=t%201%26x%3Dy&akey=a%2Fk", {}, "", 3600},
      {"download", api::Download("http://f/p/a.apk?x=1"), "GET", "http://f/p/a.apk?x=1", {}, "", 600},
      {"download of a name with a space", api::Download("http://f/p/my app%20v2.apk"), "GET",
       "http://f/p/my%20app%20v2.apk", {}, "", 600},
  };
  // The rows hold the edge cases: a time limit of -3 becomes 0, meaning none; "t 1&x=y" is escaped
  // so that it stays one query value; and an existing %20 in a download address is kept, not
  // encoded again to %2520.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // StatusQuery and Download set no method, so their GET rows also check the default of
    // http::Request.
    EXPECT_EQ(c.req.method, c.method);
    EXPECT_EQ(c.req.url, c.url);
    EXPECT_EQ(c.req.headers, c.headers);
    EXPECT_EQ(std::string(c.req.body), c.body);
    EXPECT_EQ(c.req.timeout_seconds, c.timeout);
    // The builders leave the streaming hooks empty; whoever sends the request attaches them.
    EXPECT_FALSE(c.req.reader || c.req.seeker || c.req.sink);
  }
}

// The signed fields come in one order; the upload adds its configuration ID after them.
TEST(Exchanges, FormFields) {
  options::Options E;
  E.Type = "ty";
  E.Lib = "a.so:b.so";
  E.Akey = "AK";
  // Set so that a leak would show: the expected fields below hold the signature but not this
  // value.
  E.Skey = "SECRET";
  E.Shell = "sh";
  E.ConfigID = 42;
  const api::Fields key = {{"type", "ty"}, {"lib", "a.so:b.so"}, {"akey", "AK"},
                           {"timestamp", "1700000000"}, {"sign", "SIG"}, {"shellVersion", "sh"}};
  api::Fields upload = key;
  // The number travels as decimal text, after the signed fields.
  upload.emplace_back("configID", "42");
  EXPECT_EQ(api::KeyPackageFields(E, "SIG", "1700000000"), key);
  EXPECT_EQ(api::UploadFields(E, "SIG", "1700000000"), upload);
}

// The key package reply's "data" read as a record, and the upload reply's task ID; the map's
// keys are exact and an absent or null member reads as empty.
TEST(ApkReply, TypedRecords) {
  struct Case {
    const char* body;
    api::KeyPackageData want;
  } cases[] = {
      {R"({"success":true,"data":{"taskId":"t1","key":"K","path":"/k/a.zip","md5":"m5"}})", {"t1", "K", "/k/a.zip", "m5"}},
      {R"({"success":true,"data":{"taskId":"t1","other":"x"}})", {"t1", "", "", ""}},
      {R"({"success":true,"data":{"taskId":null,"key":"K"}})", {"", "K", "", ""}},
      {R"({"success":true,"data":{"TaskId":"t1","Key":"K","PATH":"/p"}})", {"", "", "", ""}},
      {R"({"success":true,"data":null})", {"", "", "", ""}},
      {R"({"success":true})", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api::ApkServerResponse r;
    std::string err;
    ASSERT_TRUE(api::DecodeApkServerResponse(c.body, &r, &err)) << err;
    api::KeyPackageData got = api::KeyPackageOf(r);
    EXPECT_EQ(got.task_id, c.want.task_id);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.md5, c.want.md5);
    EXPECT_EQ(api::TaskIdOf(r), c.want.task_id);
  }
}

// The notice a task report calls for: only the exact "post success".
TEST(PackReply, Notice) {
  api::PackData d;
  d.Message = "post success";
  EXPECT_EQ(api::NoticeOf(d), "Check apk files success and waiting for protection task to complete");
  for (const char* other : {"", "Post success", "post success.", "running"}) {
    d.Message = other;
    EXPECT_EQ(api::NoticeOf(d), "") << other;
  }
}

}  // namespace

