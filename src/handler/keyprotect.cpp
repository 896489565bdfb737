// The key flow: the key package polled until ready, the key shown and its archive fetched.
#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "fetch/fetch.h"
#include "handler/handler.h"
#include "http/http.h"
#include "sign/sign.h"
#include "upload/upload.h"
#include "utils/utils.h"
#include "waitloop/waitloop.h"

namespace handler {

int DoKeyProtect(options::Options& E, const utils::Clock& clock) {
  if (!CheckOutput(E)) return exitcode::kFailure;
  if (E.Timeout < api::kPollSeconds) E.Timeout = api::kPollSeconds;
  std::string key_sign, err;
  sign::KeySign(E.Akey, E.Skey, &key_sign, &err);  // cannot fail in practice

  // Ask until the service has the package ready or the time limit passes. A failed or refused
  // request ends the asking at once: the loop takes it as its last answer.
  api::KeyPackageData keys;
  int status = exitcode::kSuccess;
  auto answered = [&] {
    bool got = false;
    status = upload::GetAvailableKeys(E, key_sign, &keys, &got);
    return status != exitcode::kSuccess || got;
  };
  auto running = [&](int64_t round) {
    clientlog::Infof("wbaes task is running, round %d/%d\n", round, E.Timeout / api::kPollSeconds);
  };
  bool done = waitloop::Until(E.Timeout, api::kPollSeconds, answered, running, clock);
  if (status != exitcode::kSuccess) return status;
  if (!done) {
    clientlog::Infof("wbaes timeout, please try again later.\n");
    return exitcode::kTaskQueryFailed;
  }

  // Show the key, then fetch and check the key archive.
  clientlog::Infof("Key=%s", keys.key);
  std::string url = utils::JoinHostPath(E.URL, keys.path);
  // The archive holds a few hundred bytes: no reply may fill the disk in its name.
  fetch::Result<> got =
      fetch::FetchFileAndCheck(url, keys.md5, E.Output, {.max_bytes = int64_t(http::kMaxReplyBytes), .clock = clock});
  if (!got) {
    clientlog::Errorf("task failed");
    // The line above is all scripts look for; the cause and the address are what a person needs.
    clientlog::Errorf("key archive download from %s failed: %s", url, got.error().text);
    return exitcode::kDownloadFailed;
  }
  fetch::ReportSaved(E.Output);
  return exitcode::kSuccess;
}

}  // namespace handler
