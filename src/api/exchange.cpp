// How the form exchanges (the upload and the key package request) are sent, and when the reply
// to each exchange counts as accepted: the form exchanges, the status query, the cached lookup.
#include <string>

#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"

using clientlog::Debugf;
using clientlog::Errorf;

namespace api {

namespace {

// Handles a refusal: logs it as the service worded it; a known one ends the run.
exitcode::Stop Refused(const char* format, const std::string& message) {
  Errorf(format, message);
  return exitcode::permissionCheck(message);
}

}  // namespace

// A reply that broke off after a whole JSON answer counts, so a request is never sent twice
// because of the break; otherwise the transport's error is the cause, not the JSON it cut.
bool Send(const http::Request& req, http::Response* resp, std::string* err) {
  if (http::Perform(req, resp, err)) return true;
  ApkServerResponse probe;
  std::string ignored;
  return resp->cut && DecodeApkServerResponse(resp->body, &probe, &ignored);
}

void WriteFields(form::Writer& w, const Fields& fields) {
  for (const auto& [name, value] : fields) form::WriteField(w, name, value);
}

bool Accepted(const http::Response& resp, ApkServerResponse* reply, exitcode::Stop* stop) {
  Debugf("upload response: %d, %s", resp.code, resp.body);
  if (resp.code != 200 && resp.code != 400) {
    Errorf("response status code: %d", resp.code);
    return false;
  }
  std::string err;
  if (!DecodeApkServerResponse(resp.body, reply, &err)) {
    Errorf("error: %v", err);
    return false;
  }
  // A 400 is a refusal whatever "success" says.
  if (resp.code == 400) {
    *stop = Refused("%s", reply->Message);
    return false;
  }
  if (!reply->Success) {
    *stop = Refused("message: %s", reply->Message);
    return false;
  }
  return true;
}

// Only a task that is running or complete is a report to act on; any other status is the
// task's failure, named with the service's message.
bool StatusAccepted(const http::Response& resp, PackResponse* reply, std::string* err) {
  Debugf("packResp:%d, %+v", resp.code, resp.body);
  if (resp.code != 200 && resp.code != 400) {
    *err = resp.status_line;
    return false;
  }
  if (!DecodePackResponse(resp.body, reply, err)) {
    Errorf("error: %v", *err);
    return false;
  }
  // A 400 is a refusal whatever "success" says.
  if (resp.code == 400) {
    *err = reply->Message;
    return false;
  }
  if (!reply->Success) {
    Errorf("error: %s", reply->Message);
    *err = reply->Message;
    return false;
  }
  if (reply->Data.Status != 0 && reply->Data.Status != 100) {
    *err = "status:[" + std::to_string(reply->Data.Status) + "], message:" + reply->Data.Message;
    return false;
  }
  return true;
}

// Anything short of a found task means "no earlier result": the run uploads instead, so no
// failure here is an error.
bool CachedLookupAccepted(const http::Response& resp, PackResponse* reply) {
  if (resp.code != 200) return false;
  std::string err;
  if (!DecodePackResponse(resp.body, reply, &err)) {
    Debugf("load cache failed. %s", err);
    return false;
  }
  return reply->Success && !reply->Data.TaskID.empty();
}

}  // namespace api
