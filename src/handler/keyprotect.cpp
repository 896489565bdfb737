#include <map>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "fetch/fetch.h"
#include "handler/handler.h"
#include "sign/sign.h"
#include "upload/upload.h"
#include "utils/utils.h"
#include "waitloop/waitloop.h"

namespace handler {

namespace {

constexpr int64_t kPollSeconds = 5;

}  // namespace

bool DoKeyProtect(options::Options& E) {
  CheckOutput(E);
  if (E.Timeout < 5) E.Timeout = 5;
  std::string keySign, err;
  sign::KeySign(E.Akey, E.Skey, &keySign, &err);  // cannot fail in practice

  // Ask until the service has the package ready or the time limit passes.
  std::map<std::string, std::string> data;
  auto ready = [&] {
    bool got = false;
    if (!upload::GetAvailableKeys(E, keySign, &data, &got)) exitcode::Exit(exitcode::kTaskQueryFailed);
    return got;
  };
  auto running = [&](int64_t round) { clientlog::Infof("wbaes task is running, round %d/%d\n", round, E.Timeout / 5); };
  if (!waitloop::Until(E.Timeout, kPollSeconds, ready, running)) {
    clientlog::Infof("wbaes timeout, please try again later.\n");
    exitcode::Exit(exitcode::kTaskQueryFailed);
  }

  // Show the key, then fetch and check the key archive.
  clientlog::Infof("Key=%s", data["key"]);
  std::string url = utils::JoinHostPath(E.URL, data["path"]);
  if (!fetch::FetchFileAndCheck(url, data["md5"], E.Output, &err)) {
    clientlog::Errorf("task failed");
    return false;
  }
  fetch::ReportSaved(E.Output);
  return true;
}

}  // namespace handler
