#include "status/status.h"

#include <gtest/gtest.h>

namespace {

TEST(PackDataText, FieldNamesInOrder) {
  status::PackData d{"t1", 100, "/p/a.apk", "post success", "http://h", "", "0123"};
  EXPECT_EQ(status::ToText(d),
            "{TaskID:t1 Status:100 URL:/p/a.apk Message:post success Host:http://h BackupURL: MD5:0123}");
}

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
    status::PackResponse r;
    std::string err;
    bool ok = status::DecodePackResponse(c.body, &r, &err);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!ok) continue;
    EXPECT_EQ(r.Success, c.success) << c.body;
    EXPECT_EQ(r.Data.Status, c.status) << c.body;
    EXPECT_EQ(r.Data.TaskID, c.task) << c.body;
    EXPECT_EQ(r.Data.Host, c.host) << c.body;
  }
}

}  // namespace
