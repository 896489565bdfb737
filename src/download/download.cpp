#include "download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "http/http.h"
#include "jsonutil/jsonutil.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace download {

namespace {

// Cleared by the first status reply that says "post success", so its notice is shown once a run.
bool flag = true;

constexpr int64_t kStatusTimeout = 3600;
constexpr int64_t kDownloadTimeout = 600;
constexpr int kMirrorQueries = 5;
constexpr int64_t kPollSeconds = 5;

// Percent-encodes a query value so that "&", "=" or spaces in it cannot add or change keys.
std::string QueryEscape(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), int(value.size()));
  if (!escaped) return value;
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

// Reads a task report from a decoded "data" member.
bool DecodePackData(const jsonutil::Json& obj, PackData* d, std::string* err) {
  return jsonutil::GetString(obj, "task_id", &d->TaskID, err) && jsonutil::GetInt(obj, "status", &d->Status, err) &&
         jsonutil::GetString(obj, "url", &d->URL, err) && jsonutil::GetString(obj, "message", &d->Message, err) &&
         jsonutil::GetString(obj, "host", &d->Host, err) &&
         jsonutil::GetString(obj, "backup_url", &d->BackupURL, err) && jsonutil::GetString(obj, "md5", &d->MD5, err);
}

// The permission bits the downloaded file should get: those of the file it replaces, or 0644
// less the file-creation mask for a new one.
mode_t OutputMode(const std::string& output) {
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

// The temporary download file, for the signal handler: an interrupted run (Ctrl-C, a CI job
// being cancelled) must not leave it behind.
char g_pending_temp[4096];

void RemovePendingTempAndDie(int sig) {
  if (g_pending_temp[0] != '\0') ::unlink(g_pending_temp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void WatchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // Leave alone a signal the caller chose to ignore (nohup, a shell's background job).
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemovePendingTempAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// A temporary file beside the output that is removed unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  // Creates the file from the template in `path`; false with errno set.
  bool Create() {
    WatchInterrupts();
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (path.size() < sizeof g_pending_temp) std::memcpy(g_pending_temp, path.c_str(), path.size() + 1);
    return true;
  }
  // The file was renamed into place: nothing to remove any more.
  void Keep() {
    g_pending_temp[0] = '\0';
    path.clear();
  }
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    g_pending_temp[0] = '\0';
  }
};

}  // namespace

std::string ToText(const PackData& d) {
  return "{TaskID:" + d.TaskID + " Status:" + std::to_string(d.Status) + " URL:" + d.URL + " Message:" + d.Message +
         " Host:" + d.Host + " BackupURL:" + d.BackupURL + " MD5:" + d.MD5 + "}";
}

bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = PackResponse{};
  if (!jsonutil::ParseObject(body, &doc, err)) return false;
  if (!jsonutil::GetBool(doc, "success", &out->Success, err) ||
      !jsonutil::GetInt(doc, "stime", &out->Stime, err) || !jsonutil::GetString(doc, "rid", &out->Rid, err) ||
      !jsonutil::GetString(doc, "message", &out->Message, err))
    return false;
  const jsonutil::Json* data = jsonutil::Find(doc, "data");
  if (!data || data->is_null()) return true;
  if (!data->is_object()) {
    *err = "json: cannot unmarshal " + std::string(data->type_name()) + " into field data of type PackData";
    return false;
  }
  return DecodePackData(*data, &out->Data, err);
}

std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shellType, const std::string& shellVersion, const std::string& sign,
                             const std::string& timestamp) {
  return jsonutil::EncodeTextMap({{"akey", akey},
                                  {"lib", lib},
                                  {"md5", md5},
                                  {"shellType", shellType},
                                  {"shellVersion", shellVersion},
                                  {"sign", sign},
                                  {"timestamp", timestamp}});
}

bool GetCachedTaskID(const options::Options& E, std::string* taskID, std::string* err) {
  taskID->clear();
  Debugf("filepath:%s", E.Input);
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    clientlog::Error("open file failed", "open " + E.Input + ": " + utils::ErrnoText(errno));
    *err = E.Input + " not exist or can not be read";
    return false;
  }
  std::string md5, e;
  bool read_ok = utils::Md5WithFile(fd, &md5, &e);
  ::close(fd);
  if (!read_ok) {
    clientlog::Error("read file failed", e);
    *err = "input file can not be read";
    return false;
  }
  std::string sign;
  if (!utils::Md5WithText(E.Akey + md5 + E.Skey, &sign, &e)) {
    Debugf("%s,%s", E.Akey, md5);
    *err = "gen sign error," + e;
    return false;
  }

  std::string body = CachedLookupBody(E.Akey, E.Lib, md5, E.Type, E.Shell, sign, utils::Timestamp());
  http::Request req;
  req.method = "POST";
  req.url = E.URL + "/api/v5/apk/cached";
  req.headers.push_back("Content-Type: application/json");
  req.body = body;
  req.timeout_seconds = 0;  // the lookup waits as long as the service takes
  http::Response resp;
  if (!http::Perform(req, &resp, &e)) {
    if (resp.code != 0) Debugf("read response body failed. %s", e);
    else Debugf("load cache failed. %s", e);
    return true;
  }
  if (resp.code != 200) return true;
  PackResponse reply;
  if (!DecodePackResponse(resp.body, &reply, &e)) {
    Debugf("load cache failed. %s", e);
    return true;
  }
  if (!reply.Success || reply.Data.TaskID.empty()) return true;
  Debugf("cache found:%s", reply.Data.TaskID);
  *taskID = reply.Data.TaskID;
  return true;
}

bool GetPackData(const std::string& url, const std::string& taskID, const std::string& akey, PackData* out,
                 std::string* err) {
  http::Request req;
  req.url = url + "/api/v5/apk/status?task_id=" + QueryEscape(taskID) + "&akey=" + QueryEscape(akey);
  req.timeout_seconds = kStatusTimeout;
  http::Response resp;
  std::string e;
  // Two attempts, 2 s apart, when no reply arrives; a reply whose body broke off is not retried.
  for (int attempt = 1;; ++attempt) {
    resp = http::Response{};
    if (http::Perform(req, &resp, &e)) break;
    if (resp.code != 0) {
      Debugf("read response body failed. %s", e);
    } else if (attempt == 1) {
      Debugf("get download error:%s, retry...", e);
      utils::SleepSeconds(2);
      continue;
    } else {
      clientlog::Error("check pack status error", e);
    }
    *err = e;
    return false;
  }
  Debugf("packResp:%d, %+v", resp.code, resp.body);

  if (resp.code != 200 && resp.code != 400) {
    *err = resp.status_line;
    return false;
  }
  PackResponse reply;
  if (!DecodePackResponse(resp.body, &reply, &e)) {
    Errorf("error: %v", e);
    *err = e;
    return false;
  }
  if (resp.code == 400) {
    *err = reply.Message;
    return false;
  }
  if (!reply.Success) {
    Errorf("error: %s", reply.Message);
    *err = reply.Message;
    return false;
  }
  if (reply.Data.Status != 0 && reply.Data.Status != 100) {
    *err = "status:[" + std::to_string(reply.Data.Status) + "], message:" + reply.Data.Message;
    return false;
  }
  if (reply.Data.Message == "post success" && flag) {
    flag = false;
    Infof("Check apk files success and waiting for protection task to complete");
  }
  *out = reply.Data;
  if (out->Status == 100 && out->Host.empty()) out->Host = url;
  return true;
}

bool fetchProtectResult(options::Options& E, PackData* out) {
  if (E.Timeout < 5) E.Timeout = 5;
  if (E.Timeout > 43200) E.Timeout = 43200;
  Debugf("checking packed files, taskID: %s\n", E.TaskID);
  int64_t deadline = utils::UnixSeconds() + E.Timeout;
  PackData last;
  for (int64_t round = 0; utils::UnixSeconds() < deadline;) {
    std::string err;
    if (!GetPackData(E.URL, E.TaskID, E.Akey, &last, &err)) {
      Infof("Protection task failed: %s", err);
      exitcode::Exit(exitcode::kTaskQueryFailed);
    }
    if (last.Status == 100) break;
    ++round;
    Infof("Protection task is running, round %d/%d\n", round, E.Timeout / 5);
    utils::SleepSeconds(kPollSeconds);
  }
  *out = last;
  if (last.Status == 0) {
    Infof("task is still running, you can try download packed file by -g flag and taskID: %s", E.TaskID);
    return false;
  }
  Infof("Protection task complete, start downloading protected apk.\n");
  return true;
}

std::string chooseMirrors(const PackData& d, bool mirror) {
  if (mirror) return d.BackupURL;
  return utils::JoinHostPath(d.Host, d.URL);
}

bool FetchFile(const PackData& d, const std::string& output, bool mirror, std::string* err) {
  return FetchFileAndCheck(chooseMirrors(d, mirror), d.MD5, output, err);
}

bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output, std::string* err) {
  std::string dir = utils::DirName(output);
  if (dir != "." && !utils::MkdirAll(dir, 0755, err)) {
    Errorf("create dir failed.[%s] %s", output, *err);
    return false;
  }

  // The body goes to a temporary file beside the output and replaces it only once verified,
  // so a broken or wrong download never damages what is already there.
  TempFile tmp;
  tmp.path = dir + "/." + utils::BaseName(output) + ".kelvane-XXXXXX";
  if (!tmp.Create()) {
    *err = "open " + tmp.path + ": " + utils::ErrnoText(errno);
    tmp.path.clear();
    clientlog::Error("Write file failed", *err);
    return false;
  }

  utils::Md5Stream digest;
  struct DigestGuard {
    utils::Md5Stream* s;
    ~DigestGuard() { utils::Md5Free(s); }
  } digest_guard{&digest};
  std::string digest_err;
  bool digest_ok = utils::Md5Begin(&digest, &digest_err);
  std::string write_err;
  http::Request req;
  req.url = url;
  req.timeout_seconds = kDownloadTimeout;
  req.sink = [&](const char* data, size_t size) {
    if (digest_ok) digest_ok = utils::Md5Update(&digest, std::string_view(data, size), &digest_err);
    while (size > 0) {
      ssize_t n = ::write(tmp.fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_err = "write " + output + ": " + utils::ErrnoText(errno);
        return false;
      }
      data += n;
      size -= size_t(n);
    }
    return true;
  };
  http::Response resp;
  std::string e;
  bool ok = http::Perform(req, &resp, &e);
  if (!ok && resp.code == 0) {
    *err = e;
    return false;
  }
  if (resp.code != 200) {
    *err = "response code: " + resp.status_line;
    return false;
  }
  if (!write_err.empty()) {
    *err = write_err;
    clientlog::Error("Write file failed", *err);
    return false;
  }
  if (!ok) {
    *err = e;
    clientlog::Error("read response body error", *err);
    return false;
  }
  // The file is closed whatever fchmod says; the first failure is the one reported.
  int rc = ::fchmod(tmp.fd, OutputMode(output));
  int saved = errno;
  if (::close(tmp.fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  tmp.fd = -1;
  if (rc != 0) {
    *err = "write " + output + ": " + utils::ErrnoText(saved);
    clientlog::Error("Write file failed", *err);
    return false;
  }

  Infof("Download Success, Verifying...");
  std::string got;
  if (!digest_ok || !utils::Md5End(&digest, &got, &digest_err)) {
    *err = digest_err;
    clientlog::Error("Verifying md5 checksum failed", *err);
    return false;
  }
  if (got != md5) {
    clientlog::Error("file md5 mismatch");
    *err = "file md5 mismatch";
    return false;
  }
  if (::rename(tmp.path.c_str(), output.c_str()) != 0) {
    *err = "rename " + output + ": " + utils::ErrnoText(errno);
    clientlog::Error("Write file failed", *err);
    return false;
  }
  tmp.Keep();
  Infof("Verifying md5 checksum success");
  return true;
}

bool DoDownload(options::Options& E) {
  Infof(E.TaskID.empty() ? "Start protecting apk files" : "Start fetching protect apk files");
  PackData rec;
  if (!fetchProtectResult(E, &rec)) return false;
  Debugf("packedData, %+v\n", ToText(rec));

  std::string err;
  const std::string marker = std::string("//") + utils::DefaultHost;
  if (rec.Host.find(marker) != std::string::npos && !E.Direct) {
    // The default service may offer a mirror copy a little after the task completes.
    for (int i = 0; i < kMirrorQueries && rec.BackupURL.empty(); ++i) {
      utils::SleepSeconds(kPollSeconds);
      PackData next;
      if (!GetPackData(E.URL, E.TaskID, E.Akey, &next, &err)) {
        // Keep the report we have: it still names the file server.
        Debugf("check file url failed, %s", err);
        continue;
      }
      rec = next;
      Debugf("check file url, %+v\n", ToText(rec));
    }
    if (!rec.BackupURL.empty()) {
      if (FetchFile(rec, E.Output, true, &err)) {
        Infof("Done, file saved at %s \n", utils::AbsPath(E.Output));
        return true;
      }
      Debugf("download from mirror failed, %s\ntrying fetch from file server\n", err);
    }
  }
  if (!FetchFile(rec, E.Output, false, &err)) {
    Errorf("download failed, %s", err);
    return false;
  }
  Infof("Done, file saved at %s \n", utils::AbsPath(E.Output));
  return true;
}

}  // namespace download
