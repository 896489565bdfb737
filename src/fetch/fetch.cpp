// The download: the choice of address, the mirror wait, and the verified fetch that resumes a
// cut transfer (its requests and rules are in download.cpp).
#include "fetch/fetch.h"

#include "clientlog/log.h"
#include "fetch/download.h"
#include "poller/poller.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Infof;

namespace fetch {

std::string chooseMirrors(const api::PackData& d, bool mirror) {
  if (mirror) return d.BackupURL;
  return utils::JoinHostPath(d.Host, d.URL);
}

Result<> FetchFile(const api::PackData& d, const std::string& output, bool mirror, const Limits& limits) {
  return FetchFileAndCheck(chooseMirrors(d, mirror), d.MD5, output, limits);
}

Result<> FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output,
                           const Limits& limits) {
  // The body goes to a temporary file and replaces the output only once verified,
  // so a broken or wrong download never damages what is already there.
  Download d{.url = url, .limits = limits};
  if (Result<> opened = Open(&d, output); !opened) return opened;
  for (;;) {
    Result<Step> step = Ask(&d);
    if (!step) return utils::Unexpected(std::move(step.error()));
    if (step->next == Next::kCommit) break;
    if (Result<> r = Follow(&d, *step); !r) return r;
  }
  return Finish(&d, md5);
}

Result<> FetchTaskFile(const options::Options& E, api::PackData rec, const Limits& limits) {
  const std::string marker = std::string("//") + utils::kDefaultHost;
  if (rec.Host.find(marker) != std::string::npos && !E.Direct) {
    // The default service may offer a mirror copy a little after the task completes.
    for (int i = 0; i < api::kMirrorQueries && rec.BackupURL.empty(); ++i) {
      limits.clock.sleep(api::kPollSeconds);
      auto next = poller::GetPackData(E.URL, E.TaskID, E.Akey, limits.clock);
      if (!next) {
        // Keep the report we have: it still names the file server.
        Debugf("check file url failed, %s", next.error());
        continue;
      }
      rec = *next;
      Debugf("check file url, %+v\n", api::ToText(rec));
    }
    if (!rec.BackupURL.empty()) {
      Result<> got = FetchFile(rec, E.Output, true, limits);
      // A local failure would meet the file server's copy too, and a pipe that got part of the
      // mirror's copy must not get a second one after it.
      if (got || got.error().side == Side::kLocal) return got;
      Debugf("download from mirror failed, %s\ntrying fetch from file server\n", got.error().text);
    }
  }
  return FetchFile(rec, E.Output, false, limits);
}

void ReportSaved(const std::string& output) { Infof("Done, file saved at %s \n", utils::AbsPath(output)); }

}  // namespace fetch
