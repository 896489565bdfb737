// The status query of a task and the poller that waits for it to complete.
#include "poller/poller.h"

#include <algorithm>
#include <string_view>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "http/http.h"
#include "utils/utils.h"
#include "waitloop/waitloop.h"

using clientlog::Debugf;
using clientlog::Infof;

namespace poller {

namespace {

// Cleared by the first status reply that calls for a notice, so the notice is shown once a run.
bool flag = true;

}  // namespace

utils::Expected<api::PackData, std::string> GetPackData(const std::string& url, const std::string& task_id,
                                                      const std::string& akey, const utils::Clock& clock) {
  http::Request req = api::StatusQuery(url, task_id, akey);
  http::Response resp;
  std::string e;
  // Two attempts, 2 s apart, when no reply arrives or its body broke off: both are the same
  // failure of the network, and a long wait should not be lost to either.
  for (int attempt = 1;; ++attempt) {
    resp = http::Response{};
    if (http::Perform(req, &resp, &e)) break;
    if (resp.code != 0) {
      Debugf("read response body failed. %s", e);
      if (resp.cut && attempt == 1) {
        clock.sleep(2);
        continue;
      }
    } else if (attempt == 1) {
      Debugf("get download error:%s, retry...", e);
      clock.sleep(2);
      continue;
    } else {
      clientlog::Error("check pack status error", e);
    }
    return utils::Unexpected(e);
  }
  api::PackResponse reply;
  std::string err;
  if (!api::StatusAccepted(resp, &reply, &err)) return utils::Unexpected(err);
  if (std::string_view notice = api::NoticeOf(reply.Data); !notice.empty() && flag) {
    flag = false;
    Infof(notice);
  }
  api::PackData got = reply.Data;
  if (got.Status == 100 && got.Host.empty()) got.Host = url;
  return got;
}

int fetchProtectResult(options::Options& E, api::PackData* out, const utils::Clock& clock) {
  E.Timeout = std::clamp(E.Timeout, api::kPollSeconds, api::kMaxWaitSeconds);
  Debugf("checking packed files, taskID: %s\n", E.TaskID);
  api::PackData last;
  bool failed = false;
  // A failed query ends the asking at once: the loop takes it as its last answer.
  auto answered = [&] {
    auto got = GetPackData(E.URL, E.TaskID, E.Akey, clock);
    if (!got) {
      Infof("Protection task failed: %s", got.error());
      failed = true;
      return true;
    }
    last = *got;
    return last.Status == 100;
  };
  auto running = [&](int64_t round) {
    Infof("Protection task is running, round %d/%d\n", round, E.Timeout / api::kPollSeconds);
  };
  waitloop::Until(E.Timeout, api::kPollSeconds, answered, running, clock);
  if (failed) return exitcode::kTaskQueryFailed;
  *out = last;
  if (last.Status == 0) {
    Infof("task is still running, you can try download packed file by -g flag and taskID: %s", E.TaskID);
    return exitcode::kDownloadFailed;
  }
  Infof("Protection task complete, start downloading protected apk.\n");
  return exitcode::kSuccess;
}

}  // namespace poller
