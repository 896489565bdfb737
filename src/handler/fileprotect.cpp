#include <sys/stat.h>

#include <cerrno>

#include "cache/cache.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "flags/flags.h"
#include "handler/handler.h"
#include "outfile/outfile.h"
#include "upload/upload.h"

namespace handler {

namespace {

// Prints the usage text and ends the run: the user left out something the job needs.
[[noreturn]] void MissingOption(const char* message) {
  clientlog::Errorf(message);
  flags::PrintUsage();
  exitcode::Exit(exitcode::kFailure);
}

// What kind of file `mode` names, for an error line.
const char* KindText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a pipe or FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

void CheckOutput(const options::Options& E) {
  std::string why;
  if (outfile::CheckOutput(E.Output, &why)) return;
  clientlog::Errorf("output file can not be used: %s, %s", E.Output, why);
  exitcode::Exit(exitcode::kFailure);
}

void DoFileProtect(options::Options& E) {
  // Checks: what this job needs beyond the front end's checks.
  if (E.Skey.empty()) MissingOption("skey is required");
  if (E.Input.empty()) MissingOption("input file is required");
  struct stat st;
  int rc = ::stat(E.Input.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    clientlog::Errorf("input file not exists");
    exitcode::Exit(exitcode::kFailure);
  }
  // A pipe would be drained by the digest before the upload reads it, and a FIFO with no writer
  // or an endless device would hang the run: only a regular file has a digest and a size to send.
  // (A directory fails on its own when read.)
  if (rc == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    clientlog::Errorf("input file can not be used: %s, it is %s, not a regular file", E.Input, KindText(st.st_mode));
    exitcode::Exit(exitcode::kInputUnreadable);
  }
  CheckOutput(E);

  // Cached lookup: an earlier result of the same file and settings saves the upload. Its
  // digest of the input serves the upload too, so the input is read once for it.
  std::string fileMd5;
  if (!E.NoCache) {
    clientlog::Debugf("try fetch from cache");
    std::string taskID, err;
    if (!cache::GetCachedTaskID(E, &taskID, &fileMd5, &err)) {
      clientlog::Error("", err);
      exitcode::Exit(exitcode::kUploadFailed);
    }
    E.TaskID = taskID;
    if (!taskID.empty() && DoDownload(E)) exitcode::Exit(exitcode::kSuccess);
    clientlog::Debugf("no cache found");
  }

  // Upload, then wait for the task and download its result.
  int status = upload::DoUpload(E, fileMd5);
  if (status != exitcode::kSuccess) exitcode::Exit(status);
  if (!DoDownload(E)) {
    clientlog::Infof("Failed to download packed file.");
    exitcode::Exit(exitcode::kDownloadFailed);
  }
  exitcode::Exit(exitcode::kSuccess);
}

}  // namespace handler
