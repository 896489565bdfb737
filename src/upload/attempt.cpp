// One upload attempt: the input streamed as the form's file part, the signed fields after it,
// the sending, and what the attempt's end means.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "api/api.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"
#include "outfile/outfile.h"
#include "progress/progress.h"
#include "upload/steps.h"
#include "upload/upload.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace upload {

namespace {

// One attempt's form as it goes out, and what the sending showed. It stays where it was made:
// the stream's callbacks point into it.
struct Sending {
  form::Writer w;
  ProgressReader reader;
  std::unique_ptr<UploadBar> shown;  // the verbose bar
  bool digesting = false;           // no digest was given: the one made from the bytes sent is the signed one
  bool sign_failed = false;         // the signature made once the digest was known failed
  std::string made_sign;            // the signature made while the file was sent
  std::string why;                  // the stream's own words when it failed
  bool ended = false;               // the form was handed out to its end
};

// Whether the input is there to be sent; false after the line that says why not.
bool Present(const options::Options& E) {
  struct stat st;
  if (::stat(E.Input.c_str(), &st) == 0) return true;
  int e = errno;
  if (e == ENOENT) Errorf("file not found %s", E.Input);
  else if (e == EACCES) Errorf("%s permission denied", E.Input);
  else Errorf("can not stat file: %s, %s", E.Input, utils::ErrnoText(e));
  return false;
}

// Starts the stream over the open input `fd`, with its bar when verbose; false with the
// attempt's end in `a`.
bool Start(const options::Options& E, int fd, utils::FileDigest* digest, Sending* s, Attempt* a) {
  // The file opened now must be the one digested: the same file, unchanged since.
  if (std::string what = utils::ChangesOf(fd, *digest); !what.empty()) {
    *a = Changed(E, what);
    return false;
  }
  // The file is not read here: its bytes go from the file into the transport's buffer as the
  // form is sent, so memory stays the same whatever the file's size.
  std::string err;
  s->digesting = digest->md5.empty();
  if (!form::StartStream(s->w, fd, &s->reader.form, &err) || (s->digesting && !utils::StampFile(fd, digest, &err))) {
    Errorf("can not stat file: %s, %s", E.Input, err);
    *a = {};
    return false;
  }
  if (E.Verbose) s->shown = Watch(s->reader, outfile::IsOutput(STDOUT_FILENO, E.Output));
  return true;
}

// Ends the form with the signed fields, written once the file went through the digest on its
// way out. With no digest given the file is read once for both; with the digest made before (the
// cached lookup's), the bytes sent must have it, so what goes out is what the fields sign.
// False with the attempt's end in `a`.
bool SignFields(const options::Options& E, const utils::FileDigest& digest, Sending* s, Attempt* a) {
  const options::Options* e = &E;
  auto seal = [e, s](const std::string& md5, std::string* tail, std::string* why) {
    if (!MakeSign(*e, md5, &s->made_sign)) {
      s->sign_failed = true;
      *why = "the file signature could not be made";
      return false;
    }
    api::WriteFields(s->w, api::UploadFields(*e, s->made_sign, utils::Timestamp()));
    form::Close(s->w);
    *tail = std::move(s->w.buf);
    s->w.buf.clear();
    return true;
  };
  std::string err;
  if (form::SealWithDigest(&s->reader.form, seal, &err, s->digesting ? "" : digest.md5)) return true;
  Unreadable(E, err);
  *a = {Outcome::kInputUnreadable, "", 0};
  return false;
}

// Sends the form, read from the file as the transport asks for it; true when there is a reply
// to judge, else false with `err`.
bool Transfer(const options::Options& E, Sending* s, http::Response* resp, std::string* err) {
  Debugf("upload apk to: %s,(%d)", E.URL, E.UploadTimeout);
  // The bar's first drawing comes after the last line logged before the bytes go out.
  if (s->shown) progress::Show(s->shown->bar);
  http::Request req = api::Upload(E.URL, clientlog::Q, E.UploadTimeout, form::ContentType(s->w));
  // Whether the form was handed out to its end: the transport asks for more only once what it
  // had was sent, so the end means every byte of the form went out (a redirect starts over).
  const std::string* input = &E.Input;
  req.reader = [s, input](char* buf, size_t size, std::string* e) {
    size_t n = Read(s->reader, buf, size, &s->why);
    if (!s->why.empty()) *e = "reading " + *input + ": " + s->why;
    else if (n == 0) s->ended = true;
    return n;
  };
  req.seeker = [s](int64_t offset) {
    s->ended = false;
    return Seek(s->reader, offset);
  };
  return api::Send(req, resp, err);
}

// The judged reply of an attempt: accepted with its task ID, or failed (a refusal may stop the run).
Attempt Judged(const http::Response& resp) {
  api::ApkServerResponse reply;
  exitcode::Stop stop;
  if (!api::Accepted(resp, &reply, &stop)) {
    if (stop.now) return {Outcome::kStopped, "", stop.status};
    return {};
  }
  Attempt a{Outcome::kAccepted, api::TaskIdOf(reply), 0};
  Debugf("TaskId is %s", a.task_id);
  return a;
}

// What the end of a sent form means: the input's own failures first, as they say more than the
// transfer they stopped; then the reply, or why none came.
Attempt Ended(const options::Options& E, const utils::FileDigest& digest, const Sending& s,
              const http::Response& resp, bool replied, const std::string& err) {
  switch (s.reader.form.fault) {
    case form::Fault::kChanged:
      Errorf("error: %v", err);
      return {Outcome::kInputChanged, "", 0};
    case form::Fault::kDigest:
      if (s.sign_failed) return {Outcome::kSignFailed, "", 0};
      Unreadable(E, s.why);
      return {Outcome::kInputUnreadable, "", 0};
    case form::Fault::kRead:
      // The bytes the digest needed could not be read: as when the digest is made beforehand.
      if (s.digesting && digest.md5.empty()) {
        Unreadable(E, "read: " + s.why);
        return {Outcome::kInputUnreadable, "", 0};
      }
      break;
    case form::Fault::kNone:
      break;
  }
  // The whole form went out from one file; the name must still lead to it, unchanged, before
  // the reply counts for it.
  if (std::string what = utils::ChangesAt(E.Input, digest); !what.empty()) {
    Changed(E, what);
    return {Outcome::kInputChanged, "", 0};
  }
  if (replied) return Judged(resp);
  Errorf("error: %v", err);
  if (resp.redirect_failed) return {Outcome::kRedirectFailed, "", 0};
  // Once the whole form went out, the service may well have made a task: sending the file again
  // would make a second one.
  if (s.ended && resp.body_sent >= form::Length(s.reader.form)) return {Outcome::kReplyLost, "", 0};
  return {};
}

}  // namespace

Attempt upload(const options::Options& E, utils::FileDigest* digest) {
  if (!Present(E)) return {};
  Sending s;
  s.w = form::New();
  form::CreateFormFile(s.w, api::kUploadFilePart, utils::BaseName(E.Input));
  utils::Fd held(::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = held.Get();
  if (!held.Valid()) {
    Infof("can not open file: %s, %s", E.Input, utils::ErrnoText(errno));
    return {};
  }
  Attempt a;
  if (!Start(E, fd, digest, &s, &a) || !SignFields(E, *digest, &s, &a)) return a;
  http::Response resp;
  std::string err;
  bool replied = Transfer(E, &s, &resp, &err);
  if (s.digesting && !s.reader.form.md5.empty()) {
    digest->md5 = s.reader.form.md5;
    // Shown once the transfer is over: a line in the middle would leave a bar behind it.
    ShowUpload(E, s.made_sign);
  }
  return Ended(E, *digest, s, resp, replied, err);
}

}  // namespace upload
