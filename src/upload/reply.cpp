// The screening of refusal messages, the reading of the replies to the upload and the key
// package request, and the key package request itself.
#include <map>
#include <string>

#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"
#include "upload/exchange.h"
#include "upload/upload.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;

namespace upload {

namespace {

// Handles a refusal: logs it as the service worded it; a known one ends the run.
exitcode::Stop Refused(const char* format, const std::string& message) {
  Errorf(format, message);
  return exitcode::permissionCheck(message);
}

}  // namespace

namespace exchange {

// A reply that broke off after a whole JSON answer counts, so a request is never sent twice
// because of the break; otherwise the transport's error is the cause, not the JSON it cut.
bool Send(const http::Request& req, http::Response* resp, std::string* err) {
  if (http::Perform(req, resp, err)) return true;
  api::ApkServerResponse probe;
  std::string ignored;
  return resp->cut && api::DecodeApkServerResponse(resp->body, &probe, &ignored);
}

void WriteFields(form::Writer& w, const api::Fields& fields) {
  for (const auto& [name, value] : fields) form::WriteField(w, name, value);
}

bool Accepted(const http::Response& resp, api::ApkServerResponse* reply, exitcode::Stop* stop) {
  Debugf("upload response: %d, %s", resp.code, resp.body);
  if (resp.code != 200 && resp.code != 400) {
    Errorf("response status code: %d", resp.code);
    return false;
  }
  std::string err;
  if (!api::DecodeApkServerResponse(resp.body, reply, &err)) {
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

}  // namespace exchange

int GetAvailableKeys(const options::Options& E, const std::string& sign, std::map<std::string, std::string>* data,
                     bool* ready) {
  *ready = false;
  form::Writer w = form::New();
  exchange::WriteFields(w, api::KeyPackageFields(E, sign, utils::Timestamp()));
  form::Close(w);

  Debugf("get key from %s,(%d)", E.URL, E.UploadTimeout);
  http::Request req = api::KeyPackage(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(w), w.buf);
  http::Response resp;
  std::string err;
  if (!exchange::Send(req, &resp, &err)) {
    Errorf("error: %v", err);
    return exitcode::kTaskQueryFailed;
  }
  api::ApkServerResponse reply;
  exitcode::Stop stop;
  if (!exchange::Accepted(resp, &reply, &stop)) return stop.now ? stop.status : exitcode::kTaskQueryFailed;
  auto it = reply.Data.find("taskId");
  if (it == reply.Data.end() || it->second.empty()) return exitcode::kSuccess;
  Debugf("TaskId is %s", it->second);
  *data = std::move(reply.Data);
  *ready = true;
  return exitcode::kSuccess;
}

}  // namespace upload
