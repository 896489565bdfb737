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
#include "outfile/outfile.h"
#include "progress/progress.h"
#include "sign/sign.h"
#include "upload/exchange.h"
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
  bool stdout_is_output = false;
};

// Ends the bar's line on standard output as well, unless standard output is the output file,
// which must hold the file's bytes alone.
void FinishBar(Progress& p) {
  progress::Finish(p.bar);
  if (p.stdout_is_output) return;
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

// The file signature of `md5`; false after the lines that say why it failed.
bool MakeSign(const options::Options& E, const std::string& md5, std::string* sign) {
  std::string err;
  if (sign::FileSign(E.Akey, md5, E.Skey, sign, &err)) return true;
  Debugf("%s,%s", E.Akey, md5);
  Errorf("generate signature error,%v", err);
  return false;
}

// The debug line that shows what is uploaded, once the signature is known.
void ShowUpload(const options::Options& E, const std::string& fileSign) {
  Debugf("Upload file to server(%s): e.Input: %s, e.Akey: %s, sign: %s,type: %s, e.Lib: %s, shell version: %s, "
         "configID:%d\n",
         E.URL, E.Input, E.Akey, fileSign, E.Type, E.Lib, E.Shell, E.ConfigID);
}

// The input could not be read for its digest: the usual line, then the path and the reason.
void Unreadable(const options::Options& E, const std::string& why) {
  Debugf("filepath:%s", E.Input);
  Errorf("e.Input file can not read,%v", why);
  Errorf("input file %s: %s", E.Input, why);
}

// Reads the input's first byte: a file that cannot be read at all (a directory) fails here,
// before any request, just as a digest made before the upload would. False with `why`.
bool ReadableFromStart(int fd, std::string* why) {
  char byte;
  for (;;) {
    if (::pread(fd, &byte, 1, 0) >= 0) return true;
    if (errno != EINTR) break;
  }
  *why = "read: " + utils::ErrnoText(errno);
  return false;
}

// The input is no longer the file digested: the line says what changed.
Attempt Changed(const options::Options& E, const std::string& what) {
  Errorf("input file %s is not the file it was: %s", E.Input, what);
  return {Outcome::kInputChanged, "", 0};
}

// The judged reply of an attempt: accepted with its task ID, or failed (a refusal may stop the run).
Attempt Judged(const http::Response& resp) {
  api::ApkServerResponse reply;
  exitcode::Stop stop;
  if (!exchange::Accepted(resp, &reply, &stop)) {
    if (stop.now) return {Outcome::kStopped, "", stop.status};
    return {};
  }
  auto it = reply.Data.find("taskId");
  Attempt a{Outcome::kAccepted, it == reply.Data.end() ? "" : it->second, 0};
  Debugf("TaskId is %s", a.taskID);
  return a;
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

Attempt upload(const options::Options& E, utils::FileDigest* digest) {
  struct stat st;
  if (::stat(E.Input.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) Errorf("file not found %s", E.Input);
    else if (e == EACCES) Errorf("%s permission denied", E.Input);
    else Errorf("can not stat file: %s, %s", E.Input, utils::ErrnoText(e));
    return {};
  }

  form::Writer w = form::New();
  form::CreateFormFile(w, "file", utils::BaseName(E.Input));
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Infof("can not open file: %s, %s", E.Input, utils::ErrnoText(errno));
    return {};
  }
  FdCloser closer{fd};
  // The file opened now must be the one digested: the same file, unchanged since.
  if (std::string what = utils::ChangesOf(fd, *digest); !what.empty()) return Changed(E, what);
  // The file is not read here: its bytes go from the file into the transport's buffer as the
  // form is sent, so memory stays the same whatever the file's size.
  ProgressReader reader;
  std::string err;
  const bool digesting = digest->md5.empty();
  if (!form::StartStream(w, fd, &reader.form, &err) || (digesting && !utils::StampFile(fd, digest, &err))) {
    Errorf("can not stat file: %s, %s", E.Input, err);
    return {};
  }

  std::unique_ptr<Progress> shown;
  if (E.Verbose) {
    // The size the stream holds the file to, taken from the open file.
    const int64_t size = reader.form.size;
    shown = std::make_unique<Progress>(Progress{progress::New(size), 0, size, outfile::IsOutput(STDOUT_FILENO, E.Output)});
    Progress* p = shown.get();
    reader.Reporter = [p](int64_t n) { Report(*p, n); };
    reader.Rewound = [p](int64_t offset) { Rewind(*p, offset); };
  }

  bool sign_failed = false;
  std::string made_sign;  // the signature made while the file was sent
  if (!digesting) {
    std::string fileSign;
    if (!MakeSign(E, digest->md5, &fileSign)) return {Outcome::kSignFailed, "", 0};
    exchange::WriteFields(w, api::UploadFields(E, fileSign, utils::Timestamp()));
    form::Close(w);
    form::EndStream(w, &reader.form);
  } else {
    // The signed fields come after the file in the form: they are written once the file went
    // through the digest on its way out, so the file is read once for both.
    auto seal = [&](const std::string& md5, std::string* tail, std::string* why) {
      if (!MakeSign(E, md5, &made_sign)) {
        sign_failed = true;
        *why = "the file signature could not be made";
        return false;
      }
      exchange::WriteFields(w, api::UploadFields(E, made_sign, utils::Timestamp()));
      form::Close(w);
      *tail = std::move(w.buf);
      w.buf.clear();
      return true;
    };
    if (!form::SealWithDigest(&reader.form, seal, &err)) {
      Unreadable(E, err);
      return {Outcome::kInputUnreadable, "", 0};
    }
  }

  Debugf("upload apk to: %s,(%d)", E.URL, E.UploadTimeout);
  // The bar's first drawing comes after the last line logged before the bytes go out.
  if (shown) progress::Show(shown->bar);
  http::Request req = api::Upload(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(w));
  // Whether the form was handed out to its end: the transport asks for more only once what it
  // had was sent, so the end means every byte of the form went out (a redirect starts over).
  bool ended = false;
  std::string why;  // the stream's own words when it failed
  req.reader = [&reader, &E, &ended, &why](char* buf, size_t size, std::string* err) {
    size_t n = Read(reader, buf, size, &why);
    if (!why.empty()) *err = "reading " + E.Input + ": " + why;
    else if (n == 0) ended = true;
    return n;
  };
  req.seeker = [&reader, &ended](int64_t offset) {
    ended = false;
    return Seek(reader, offset);
  };
  http::Response resp;
  bool replied = exchange::Send(req, &resp, &err);
  if (digesting && !reader.form.md5.empty()) {
    digest->md5 = reader.form.md5;
    // Shown once the transfer is over: a line in the middle would leave a bar behind it.
    ShowUpload(E, made_sign);
  }

  // The input's own failures first: they say more than the transfer they stopped.
  switch (reader.form.fault) {
    case form::Fault::kChanged:
      Errorf("error: %v", err);
      return {Outcome::kInputChanged, "", 0};
    case form::Fault::kDigest:
      if (sign_failed) return {Outcome::kSignFailed, "", 0};
      Unreadable(E, why);
      return {Outcome::kInputUnreadable, "", 0};
    case form::Fault::kRead:
      // The bytes the digest needed could not be read: as when the digest is made beforehand.
      if (digesting && digest->md5.empty()) {
        Unreadable(E, "read: " + why);
        return {Outcome::kInputUnreadable, "", 0};
      }
      break;
    case form::Fault::kNone:
      break;
  }
  // The whole form went out from one file; the name must still lead to it, unchanged, before
  // the reply counts for it.
  if (std::string what = utils::ChangesAt(E.Input, *digest); !what.empty()) return Changed(E, what);
  if (replied) return Judged(resp);
  Errorf("error: %v", err);
  if (resp.redirect_failed) return {Outcome::kRedirectFailed, "", 0};
  // Once the whole form went out, the service may well have made a task: sending the file again
  // would make a second one.
  if (ended && resp.body_sent >= form::Length(reader.form)) return {Outcome::kReplyLost, "", 0};
  return {};
}

int DoUpload(options::Options& E, const utils::FileDigest& given) {
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    Errorf("e.Input file can not read");
    Errorf("input file %s: %s", E.Input, utils::ErrnoText(e));
    return exitcode::kInputUnreadable;
  }
  FdCloser closer{fd};
  // One digest per run: the cached lookup's is reused; otherwise the first attempt makes it
  // from the bytes it sends.
  utils::FileDigest digest = given;
  std::string fileSign, why;
  if (!digest.md5.empty()) {
    if (!MakeSign(E, digest.md5, &fileSign)) return exitcode::kSignatureFailed;
  } else if (!ReadableFromStart(fd, &why)) {
    Unreadable(E, why);
    return exitcode::kInputUnreadable;
  }
  Infof("Uploading file to server");
  if (!fileSign.empty()) ShowUpload(E, fileSign);
  for (int attempt = 1;; ++attempt) {
    // The signature is of the content digested: a file that changed since would be refused
    // with a signature error, which would send the user after their keys.
    std::string changed = utils::ChangesAt(E.Input, digest);
    Attempt a = !changed.empty() ? Changed(E, changed) : upload(E, &digest);
    switch (a.outcome) {
      case Outcome::kAccepted:
        E.TaskID = a.taskID;
        return exitcode::kSuccess;
      case Outcome::kStopped:
        return a.status;
      case Outcome::kInputChanged:
        Errorf("input file %s changed while it was sent; it is not sent again", E.Input);
        return exitcode::kInputUnreadable;
      case Outcome::kInputUnreadable:
        return exitcode::kInputUnreadable;
      case Outcome::kSignFailed:
        return exitcode::kSignatureFailed;
      case Outcome::kReplyLost:
        Errorf("the upload may have created a task: the whole file was sent but no reply came back; a later run "
               "finds that task through the cached lookup, and -g fetches it once its ID is known");
        Infof("Failed to upload file.");
        return exitcode::kUploadFailed;
      case Outcome::kRedirectFailed:
        Infof("Failed to upload file.");
        return exitcode::kUploadFailed;
      case Outcome::kFailed:
        break;
    }
    if (attempt == 2) {
      Infof("Failed to upload file.");
      return exitcode::kUploadFailed;
    }
    Infof("upload failed, retry");
    utils::SleepSeconds(1);
  }
}

}  // namespace upload
