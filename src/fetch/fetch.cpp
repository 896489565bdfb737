#include "fetch/fetch.h"

#include "clientlog/log.h"
#include "http/http.h"
#include "outfile/outfile.h"
#include "status/status.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Infof;

namespace fetch {

namespace {

constexpr int kMirrorQueries = 5;

}  // namespace

std::string chooseMirrors(const api::PackData& d, bool mirror) {
  if (mirror) return d.BackupURL;
  return utils::JoinHostPath(d.Host, d.URL);
}

bool FetchFile(const api::PackData& d, const std::string& output, bool mirror, std::string* err, Failure* where) {
  return FetchFileAndCheck(chooseMirrors(d, mirror), d.MD5, output, err, where);
}

bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output, std::string* err,
                       Failure* where) {
  Failure ignored;
  Failure& side = where != nullptr ? *where : ignored;
  side = Failure::kLocal;
  // The body goes to a temporary file and replaces the output only once verified,
  // so a broken or wrong download never damages what is already there.
  outfile::File out;
  if (!outfile::Open(output, &out, err)) return false;
  std::string write_err;
  http::Request req = api::Download(url);
  // Only the body of the reply that is the file goes to the temporary file.
  req.sink_code = 200;
  req.sink = [&](const char* data, size_t size) {
    return outfile::Write(&out, std::string_view(data, size), &write_err);
  };
  http::Response resp;
  std::string e;
  bool ok = http::Perform(req, &resp, &e);
  side = Failure::kRemote;
  if (!ok && resp.code == 0) {
    *err = e;
    return false;
  }
  if (resp.code != 200) {
    *err = "response code: " + resp.status_line;
    return false;
  }
  if (!write_err.empty()) {
    side = Failure::kLocal;
    *err = write_err;
    clientlog::Error("Write file failed", *err);
    return false;
  }
  if (!ok) {
    *err = e;
    clientlog::Error("read response body error", *err);
    return false;
  }
  if (outfile::Commit(&out, md5, err)) {
    side = Failure::kNone;
    return true;
  }
  // A wrong digest is the file's fault; anything else failed in writing or placing it here.
  side = out.mismatch ? Failure::kRemote : Failure::kLocal;
  return false;
}

bool FetchTaskFile(const options::Options& E, api::PackData rec, std::string* err, Failure* where) {
  const std::string marker = std::string("//") + utils::DefaultHost;
  if (rec.Host.find(marker) != std::string::npos && !E.Direct) {
    // The default service may offer a mirror copy a little after the task completes.
    for (int i = 0; i < kMirrorQueries && rec.BackupURL.empty(); ++i) {
      utils::SleepSeconds(api::kPollSeconds);
      api::PackData next;
      if (!status::GetPackData(E.URL, E.TaskID, E.Akey, &next, err)) {
        // Keep the report we have: it still names the file server.
        Debugf("check file url failed, %s", *err);
        continue;
      }
      rec = next;
      Debugf("check file url, %+v\n", api::ToText(rec));
    }
    if (!rec.BackupURL.empty()) {
      if (FetchFile(rec, E.Output, true, err, where)) return true;
      Debugf("download from mirror failed, %s\ntrying fetch from file server\n", *err);
    }
  }
  return FetchFile(rec, E.Output, false, err, where);
}

void ReportSaved(const std::string& output) { Infof("Done, file saved at %s \n", utils::AbsPath(output)); }

}  // namespace fetch
