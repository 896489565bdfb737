// The -g job: wait for a task, then fetch its file.
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "fetch/fetch.h"
#include "handler/handler.h"
#include "poller/poller.h"

namespace handler {

int DoDownload(options::Options& E, const utils::Clock& clock) {
  TaskEnd end = DownloadTask(E, clock);
  if (end.complete) NameCompleteTask(E);
  return end.status;
}

void NameCompleteTask(const options::Options& E) {
  // Worded like the time limit's line, so that a script finds the ID the same way after either.
  clientlog::Infof("task is complete but its file was not saved, you can try download it by -g flag and taskID: %s",
                   E.TaskID);
}

TaskEnd DownloadTask(options::Options& E, const utils::Clock& clock) {
  if (!CheckOutput(E)) return {exitcode::kFailure};
  clientlog::Infof(E.TaskID.empty() ? "Start protecting apk files" : "Start fetching protect apk files");
  api::PackData rec;
  int status = poller::fetchProtectResult(E, &rec, clock);
  if (status != exitcode::kSuccess) return {status};
  clientlog::Debugf("packedData, %+v\n", api::ToText(rec));
  fetch::Result<> got = fetch::FetchTaskFile(E, rec, fetch::Limits{.clock = clock});
  if (!got) {
    clientlog::Errorf("download failed, %s", got.error().text);
    bool local = got.error().side == fetch::Side::kLocal;
    // The task is done and its file kept by the service: named, so that it can be fetched later.
    if (local) clientlog::Errorf("the file of task %s was not saved; -g %s fetches it again", E.TaskID, E.TaskID);
    return {exitcode::kDownloadFailed, true, local};
  }
  fetch::ReportSaved(E.Output);
  return {exitcode::kSuccess};
}

}  // namespace handler
