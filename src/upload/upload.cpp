// The upload with its retry policy, and the steps its attempts share.
#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "sign/sign.h"
#include "upload/steps.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace upload {

bool MakeSign(const options::Options& E, const std::string& md5, std::string* sign) {
  std::string err;
  if (sign::FileSign(E.Akey, md5, E.Skey, sign, &err)) return true;
  Debugf("%s,%s", E.Akey, md5);
  Errorf("generate signature error,%v", err);
  return false;
}

void ShowUpload(const options::Options& E, const std::string& file_sign) {
  Debugf("Upload file to server(%s): e.Input: %s, e.Akey: %s, sign: %s,type: %s, e.Lib: %s, shell version: %s, "
         "configID:%d\n",
         E.URL, E.Input, E.Akey, file_sign, E.Type, E.Lib, E.Shell, E.ConfigID);
}

void Unreadable(const options::Options& E, const std::string& why) {
  Debugf("filepath:%s", E.Input);
  Errorf("e.Input file can not read,%v", why);
  Errorf("input file %s: %s", E.Input, why);
}

Attempt Changed(const options::Options& E, const std::string& what) {
  Errorf("input file %s is not the file it was: %s", E.Input, what);
  return {Outcome::kChangedUnsent, "", 0};
}

namespace {

// Reads the input's first byte: a file that cannot be read at all (a directory) fails here,
// before any request, just as a digest made before the upload would; so does one that holds
// more than its size says (a file under /proc has size 0), which would go out cut at that size.
// False with `why`.
bool ReadableFromStart(int fd, std::string* why) {
  char byte;
  for (;;) {
    if (::pread(fd, &byte, 1, 0) >= 0) break;
    if (errno != EINTR) {
      *why = "read: " + utils::ErrnoText(errno);
      return false;
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = "stat: " + utils::ErrnoText(errno);
    return false;
  }
  *why = utils::MoreThanSize(fd, int64_t(st.st_size));
  return why->empty();
}

}  // namespace

int DoUpload(options::Options& E, const utils::FileDigest& given, const utils::Clock& clock) {
  utils::Fd held(::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = held.Get();
  if (!held.Valid()) {
    const int e = errno;
    Errorf("e.Input file can not read");
    Errorf("input file %s: %s", E.Input, utils::ErrnoText(e));
    return exitcode::kInputUnreadable;
  }
  // One digest per run: the cached lookup's is reused; otherwise the first attempt makes it
  // from the bytes it sends.
  utils::FileDigest digest = given;
  std::string file_sign, why;
  if (!digest.md5.empty()) {
    if (!MakeSign(E, digest.md5, &file_sign)) return exitcode::kSignatureFailed;
  } else if (!ReadableFromStart(fd, &why)) {
    Unreadable(E, why);
    return exitcode::kInputUnreadable;
  }
  Infof("Uploading file to server");
  if (!file_sign.empty()) ShowUpload(E, file_sign);
  for (int attempt = 1;; ++attempt) {
    // The signature is of the content digested: a file that changed since would be refused
    // with a signature error, which would send the user after their keys.
    std::string changed = utils::ChangesAt(E.Input, digest);
    Attempt a = !changed.empty() ? Changed(E, changed) : upload(E, &digest);
    switch (a.outcome) {
      case Outcome::kAccepted:
        E.TaskID = a.task_id;
        return exitcode::kSuccess;
      case Outcome::kStopped:
        return a.status;
      case Outcome::kChangedUnsent:
        // Nothing of it went out: the line that says what changed is the whole story.
        if (attempt == 1) return exitcode::kInputUnreadable;
        [[fallthrough]];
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
    clock.sleep(1);
  }
}

}  // namespace upload
