#include "clientlog/log.h"
#include "fetch/fetch.h"
#include "handler/handler.h"
#include "status/status.h"

namespace handler {

bool DoDownload(options::Options& E) {
  CheckOutput(E);
  clientlog::Infof(E.TaskID.empty() ? "Start protecting apk files" : "Start fetching protect apk files");
  status::PackData rec;
  if (!status::fetchProtectResult(E, &rec)) return false;
  clientlog::Debugf("packedData, %+v\n", status::ToText(rec));
  std::string err;
  if (!fetch::FetchTaskFile(E, rec, &err)) {
    clientlog::Errorf("download failed, %s", err);
    return false;
  }
  fetch::ReportSaved(E.Output);
  return true;
}

}  // namespace handler
