// The key package request: its signed form sent, its reply read as a key package record.
#include <string>

#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"
#include "upload/upload.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;

namespace upload {

int GetAvailableKeys(const options::Options& E, const std::string& sign, api::KeyPackageData* keys, bool* ready) {
  *ready = false;
  form::Writer w = form::New();
  api::WriteFields(w, api::KeyPackageFields(E, sign, utils::Timestamp()));
  form::Close(w);

  Debugf("get key from %s,(%d)", E.URL, E.UploadTimeout);
  http::Request req = api::KeyPackage(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(w), w.buf);
  http::Response resp;
  std::string err;
  if (!api::Send(req, &resp, &err)) {
    Errorf("error: %v", err);
    return exitcode::kTaskQueryFailed;
  }
  api::ApkServerResponse reply;
  exitcode::Stop stop;
  if (!api::Accepted(resp, &reply, &stop)) return stop.now ? stop.status : exitcode::kTaskQueryFailed;
  api::KeyPackageData got = api::KeyPackageOf(reply);
  if (got.task_id.empty()) return exitcode::kSuccess;
  Debugf("TaskId is %s", got.task_id);
  *keys = std::move(got);
  *ready = true;
  return exitcode::kSuccess;
}

}  // namespace upload
