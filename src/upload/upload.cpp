#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"
#include "progress/progress.h"
#include "sign/sign.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace upload {

namespace {

// Closes a file descriptor when the scope ends, on every path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The verbose progress of one attempt: the bar, the form bytes read so far, the file's size.
struct Progress {
  progress::Bar bar;
  int64_t total = 0;
  int64_t size = 0;
};

// Ends the bar's line on standard output as well.
void FinishBar(Progress& p) {
  progress::Finish(p.bar);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Takes the count of one read. The form is longer than the file, so the total passes the file's
// size by the read that delivers the form's last bytes, and the bar shows 100 % from then on.
void Report(Progress& p, int64_t n) {
  p.total += n;
  if (n <= 0) {
    FinishBar(p);
    Debugf("upload done");
  } else if (p.total > p.size) {
    FinishBar(p);
  } else {
    progress::Add(p.bar, n);
  }
}

// Sending starts over from `offset` of the form (a redirect): counting starts there again, so
// the resent bytes are not counted twice.
void Rewind(Progress& p, int64_t offset) {
  p.total = offset;
  if (!p.bar.finished) p.bar.current = std::min(offset, p.bar.current);
}

// Sends `req` and reads the reply; false (logged) when no reply came.
bool Send(const http::Request& req, http::Response* resp) {
  std::string err;
  if (!http::Perform(req, resp, &err)) {
    // A reply that broke off after it began is used as far as it came, and its JSON decides:
    // sending the request again could give the service the same file twice.
    if (resp->cut) return true;
    Errorf("error: %v", err);
    return false;
  }
  return true;
}

// Handles a refusal: logs it as the service worded it; a known one ends the run.
exitcode::Stop Refused(const char* format, const std::string& message) {
  Errorf(format, message);
  return permissionCheck(message);
}

// Writes text fields into the form in their order.
void WriteFields(form::Writer& w, const api::Fields& fields) {
  for (const auto& [name, value] : fields) form::WriteField(w, name, value);
}

// Reads the reply to an upload or key package request: true with the envelope when the service
// accepted the request. Failures are logged; a known refusal sets `stop`.
bool Accepted(const http::Response& resp, api::ApkServerResponse* reply, exitcode::Stop* stop) {
  if (resp.code != 200 && resp.code != 400) {
    Errorf("response status code: %d", resp.code);
    return false;
  }
  std::string err;
  if (!api::DecodeApkServerResponse(resp.body, reply, &err)) {
    Errorf("error: %v", err);
    return false;
  }
  // A 400 is a refusal whatever "success" says.
  if (resp.code == 400) {
    *stop = Refused("%s", reply->Message);
    return false;
  }
  if (!reply->Success) {
    *stop = Refused("message: %s", reply->Message);
    return false;
  }
  return true;
}

// Sends an upload or key package request and reads its reply: true with the envelope when the
// service accepted it. The reply is shown in the debug log; failures are logged; a known
// refusal sets `stop`.
bool Exchange(const http::Request& req, api::ApkServerResponse* reply, exitcode::Stop* stop) {
  http::Response resp;
  if (!Send(req, &resp)) return false;
  Debugf("upload response: %d, %s", resp.code, resp.body);
  return Accepted(resp, reply, stop);
}

}  // namespace

size_t Read(ProgressReader& r, char* buf, size_t size, std::string* err) {
  size_t n = 0;
  if (!form::Read(r.form, buf, size, &n, err)) return 0;
  if (r.Reporter) r.Reporter(int64_t(n));
  return n;
}

bool Seek(ProgressReader& r, int64_t offset) {
  if (!form::Seek(r.form, offset)) return false;
  if (r.Rewound) r.Rewound(offset);
  return true;
}

bool upload(const options::Options& E, const std::string& sign, std::string* taskID, exitcode::Stop* stop) {
  struct stat st;
  if (::stat(E.Input.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) Errorf("file not found %s", E.Input);
    else if (e == EACCES) Errorf("%s permission denied", E.Input);
    else Errorf("can not stat file: %s, %s", E.Input, utils::ErrnoText(e));
    return false;
  }

  form::Writer w = form::New();
  form::CreateFormFile(w, "file", utils::BaseName(E.Input));
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Infof("can not open file: %s, %s", E.Input, utils::ErrnoText(errno));
    return false;
  }
  FdCloser closer{fd};
  // The file is not read here: its bytes go from the file into the transport's buffer as the
  // form is sent, so memory stays the same whatever the file's size.
  ProgressReader reader;
  std::string err;
  if (!form::StartStream(w, fd, &reader.form, &err)) {
    Errorf("can not stat file: %s, %s", E.Input, err);
    return false;
  }

  std::unique_ptr<Progress> shown;
  if (E.Verbose) {
    // The size the stream holds the file to, taken from the open file.
    const int64_t size = reader.form.size;
    shown = std::make_unique<Progress>(Progress{progress::New(size), 0, size});
    Progress* p = shown.get();
    reader.Reporter = [p](int64_t n) { Report(*p, n); };
    reader.Rewound = [p](int64_t offset) { Rewind(*p, offset); };
  }

  WriteFields(w, api::UploadFields(E, sign, utils::Timestamp()));
  form::Close(w);
  form::EndStream(w, &reader.form);

  Debugf("upload apk to: %s,(%d)", E.URL, E.UploadTimeout);
  // The bar's first drawing comes after the last line logged before the bytes go out.
  if (shown) progress::Show(shown->bar);
  http::Request req = api::Upload(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(w));
  req.reader = [&reader, &E](char* buf, size_t size, std::string* err) {
    std::string why;
    size_t n = Read(reader, buf, size, &why);
    if (!why.empty()) *err = "reading " + E.Input + ": " + why;
    return n;
  };
  req.seeker = [&reader](int64_t offset) { return Seek(reader, offset); };
  api::ApkServerResponse reply;
  if (!Exchange(req, &reply, stop)) return false;
  auto it = reply.Data.find("taskId");
  *taskID = it == reply.Data.end() ? "" : it->second;
  Debugf("TaskId is %s", *taskID);
  return true;
}

int DoUpload(options::Options& E, const std::string& fileMd5) {
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Errorf("e.Input file can not read");
    return exitcode::kInputUnreadable;
  }
  FdCloser closer{fd};
  // One digest per run: the cached lookup's is reused; otherwise the input is read for it here.
  std::string md5 = fileMd5, err;
  if (md5.empty() && !utils::Md5WithFile(fd, &md5, &err)) {
    Debugf("filepath:%s", E.Input);
    Errorf("e.Input file can not read,%v", err);
    return exitcode::kInputUnreadable;
  }
  std::string fileSign;
  if (!sign::FileSign(E.Akey, md5, E.Skey, &fileSign, &err)) {
    Debugf("%s,%s", E.Akey, md5);
    Errorf("generate signature error,%v", err);
    return exitcode::kSignatureFailed;
  }
  Infof("Uploading file to server");
  Debugf("Upload file to server(%s): e.Input: %s, e.Akey: %s, sign: %s,type: %s, e.Lib: %s, shell version: %s, "
         "configID:%d\n",
         E.URL, E.Input, E.Akey, fileSign, E.Type, E.Lib, E.Shell, E.ConfigID);
  std::string taskID;
  exitcode::Stop stop;
  if (!upload(E, fileSign, &taskID, &stop)) {
    if (stop.now) return stop.status;
    Infof("upload failed, retry");
    utils::SleepSeconds(1);
    if (!upload(E, fileSign, &taskID, &stop)) {
      if (stop.now) return stop.status;
      Infof("Failed to upload file.");
      return exitcode::kUploadFailed;
    }
  }
  E.TaskID = taskID;
  return exitcode::kSuccess;
}

int GetAvailableKeys(const options::Options& E, const std::string& sign, std::map<std::string, std::string>* data,
                     bool* ready) {
  *ready = false;
  form::Writer w = form::New();
  WriteFields(w, api::KeyPackageFields(E, sign, utils::Timestamp()));
  form::Close(w);

  Debugf("get key from %s,(%d)", E.URL, E.UploadTimeout);
  http::Request req = api::KeyPackage(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(w), w.buf);
  api::ApkServerResponse reply;
  exitcode::Stop stop;
  if (!Exchange(req, &reply, &stop)) return stop.now ? stop.status : exitcode::kTaskQueryFailed;
  auto it = reply.Data.find("taskId");
  if (it == reply.Data.end() || it->second.empty()) return exitcode::kSuccess;
  Debugf("TaskId is %s", it->second);
  *data = std::move(reply.Data);
  *ready = true;
  return exitcode::kSuccess;
}

}  // namespace upload
