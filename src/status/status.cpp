#include "status/status.h"

#include <curl/curl.h>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "http/http.h"
#include "jsonutil/jsonutil.h"
#include "utils/utils.h"
#include "waitloop/waitloop.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace status {

namespace {

// Cleared by the first status reply that says "post success", so its notice is shown once a run.
bool flag = true;

constexpr int64_t kStatusTimeout = 3600;
constexpr int64_t kPollSeconds = 5;

// Percent-encodes a query value so that "&", "=" or spaces in it cannot add or change keys.
std::string QueryEscape(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), int(value.size()));
  if (!escaped) return value;
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

// Reads a task report from a decoded "data" member.
bool DecodePackData(const jsonutil::Json& obj, PackData* d, std::string* err) {
  return jsonutil::GetString(obj, "task_id", &d->TaskID, err) && jsonutil::GetInt(obj, "status", &d->Status, err) &&
         jsonutil::GetString(obj, "url", &d->URL, err) && jsonutil::GetString(obj, "message", &d->Message, err) &&
         jsonutil::GetString(obj, "host", &d->Host, err) &&
         jsonutil::GetString(obj, "backup_url", &d->BackupURL, err) && jsonutil::GetString(obj, "md5", &d->MD5, err);
}

}  // namespace

std::string ToText(const PackData& d) {
  return "{TaskID:" + d.TaskID + " Status:" + std::to_string(d.Status) + " URL:" + d.URL + " Message:" + d.Message +
         " Host:" + d.Host + " BackupURL:" + d.BackupURL + " MD5:" + d.MD5 + "}";
}

bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = PackResponse{};
  const jsonutil::Json* data;
  if (!jsonutil::DecodeEnvelope(body, &doc, out, err) || !jsonutil::DataObject(doc, "PackData", &data, err))
    return false;
  return !data || DecodePackData(*data, &out->Data, err);
}

bool GetPackData(const std::string& url, const std::string& taskID, const std::string& akey, PackData* out,
                 std::string* err) {
  http::Request req;
  req.url = url + "/api/v5/apk/status?task_id=" + QueryEscape(taskID) + "&akey=" + QueryEscape(akey);
  req.timeout_seconds = kStatusTimeout;
  http::Response resp;
  std::string e;
  // Two attempts, 2 s apart, when no reply arrives; a reply whose body broke off is not retried.
  for (int attempt = 1;; ++attempt) {
    resp = http::Response{};
    if (http::Perform(req, &resp, &e)) break;
    if (resp.code != 0) {
      Debugf("read response body failed. %s", e);
    } else if (attempt == 1) {
      Debugf("get download error:%s, retry...", e);
      utils::SleepSeconds(2);
      continue;
    } else {
      clientlog::Error("check pack status error", e);
    }
    *err = e;
    return false;
  }
  Debugf("packResp:%d, %+v", resp.code, resp.body);

  if (resp.code != 200 && resp.code != 400) {
    *err = resp.status_line;
    return false;
  }
  PackResponse reply;
  if (!DecodePackResponse(resp.body, &reply, &e)) {
    Errorf("error: %v", e);
    *err = e;
    return false;
  }
  if (resp.code == 400) {
    *err = reply.Message;
    return false;
  }
  if (!reply.Success) {
    Errorf("error: %s", reply.Message);
    *err = reply.Message;
    return false;
  }
  if (reply.Data.Status != 0 && reply.Data.Status != 100) {
    *err = "status:[" + std::to_string(reply.Data.Status) + "], message:" + reply.Data.Message;
    return false;
  }
  if (reply.Data.Message == "post success" && flag) {
    flag = false;
    Infof("Check apk files success and waiting for protection task to complete");
  }
  *out = reply.Data;
  if (out->Status == 100 && out->Host.empty()) out->Host = url;
  return true;
}

bool fetchProtectResult(options::Options& E, PackData* out) {
  if (E.Timeout < 5) E.Timeout = 5;
  if (E.Timeout > 43200) E.Timeout = 43200;
  Debugf("checking packed files, taskID: %s\n", E.TaskID);
  PackData last;
  auto completed = [&] {
    std::string err;
    if (!GetPackData(E.URL, E.TaskID, E.Akey, &last, &err)) {
      Infof("Protection task failed: %s", err);
      exitcode::Exit(exitcode::kTaskQueryFailed);
    }
    return last.Status == 100;
  };
  auto running = [&](int64_t round) { Infof("Protection task is running, round %d/%d\n", round, E.Timeout / 5); };
  waitloop::Until(E.Timeout, kPollSeconds, completed, running);
  *out = last;
  if (last.Status == 0) {
    Infof("task is still running, you can try download packed file by -g flag and taskID: %s", E.TaskID);
    return false;
  }
  Infof("Protection task complete, start downloading protected apk.\n");
  return true;
}

}  // namespace status
