#include "clientlog/log.h"
#include "download/download.h"
#include "exitcode/exitcode.h"
#include "handler/handler.h"
#include "upload/upload.h"
#include "utils/utils.h"

namespace handler {

bool DoKeyProtect(options::Options& E, std::string* err) {
  if (E.Timeout < 5) E.Timeout = 5;
  int64_t deadline = utils::UnixSeconds() + E.Timeout;
  std::string sign = upload::KeySign(E);

  // Ask until the service has the package ready or the time limit passes.
  std::map<std::string, std::string> data;
  bool ready = false;
  for (int64_t round = 0; utils::UnixSeconds() < deadline;) {
    if (!upload::GetAvailableKeys(E, sign, &data, &ready)) exitcode::Exit(exitcode::kTaskQueryFailed);
    if (ready) break;
    ++round;
    clientlog::Infof("wbaes task is running, round %d/%d\n", round, E.Timeout / 5);
    utils::SleepSeconds(5);
  }
  if (!ready) {
    clientlog::Infof("wbaes timeout, please try again later.\n");
    exitcode::Exit(exitcode::kTaskQueryFailed);
  }

  // Show the key, then fetch and check the key archive.
  clientlog::Infof("Key=%s", data["key"]);
  std::string url = utils::JoinHostPath(E.URL, data["path"]);
  if (!download::FetchFileAndCheck(url, data["md5"], E.Output, err)) {
    clientlog::Errorf("task failed");
    return false;
  }
  clientlog::Infof("Done, file saved at %s \n", utils::AbsPath(E.Output));
  return true;
}

}  // namespace handler
