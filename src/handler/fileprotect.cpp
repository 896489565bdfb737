// The file protection job: checks, the cached lookup, the upload and the download.
#include <sys/stat.h>

#include <cerrno>

#include "cache/cache.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "flags/flags.h"
#include "handler/handler.h"
#include "outfile/outfile.h"
#include "upload/upload.h"
#include "utils/utils.h"

namespace handler {

namespace {

// Prints the usage text: the user left out something the job needs. Returns the run's status.
int MissingOption(const char* message) {
  clientlog::Errorf(message);
  flags::PrintUsage();
  return exitcode::kFailure;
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

bool CheckOutput(const options::Options& E) {
  std::string why;
  if (outfile::CheckOutput(E.Output, &why)) return true;
  clientlog::Errorf("output file can not be used: %s, %s", E.Output, why);
  return false;
}

int DoFileProtect(options::Options& E, const utils::Clock& clock) {
  // Checks: what this job needs beyond the front end's checks.
  if (E.Skey.empty()) return MissingOption("skey is required");
  if (E.Input.empty()) return MissingOption("input file is required");
  struct stat st;
  int rc = ::stat(E.Input.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    clientlog::Errorf("input file not exists");
    clientlog::Errorf("input file %s: %s", E.Input, utils::ErrnoText(ENOENT));
    return exitcode::kFailure;
  }
  // A pipe would be drained by the digest before the upload reads it, and a FIFO with no writer
  // or an endless device would hang the run: only a regular file has a digest and a size to send.
  // (A directory fails on its own when read: 7 in the cached lookup, 6 in the upload.)
  if (rc == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    clientlog::Errorf("input file can not be used: %s, it is %s, not a regular file", E.Input, KindText(st.st_mode));
    return exitcode::kInputUnreadable;
  }
  if (!CheckOutput(E)) return exitcode::kFailure;

  // Cached lookup: an earlier result of the same file and settings saves the upload. Its
  // digest of the input serves the upload too, so the input is read once for it.
  utils::FileDigest digest;
  if (!E.NoCache && cache::Usable(E)) {
    clientlog::Debugf("try fetch from cache");
    cache::Lookup found;
    if (!cache::GetCachedTaskID(E, &found)) {
      if (found.changed) {
        clientlog::Errorf("%s", found.err);
        return exitcode::kInputUnreadable;
      }
      clientlog::Error("", found.err);
      if (!found.cause.empty()) clientlog::Errorf("%s", found.cause);
      return exitcode::kUploadFailed;
    }
    digest = found.digest;
    E.TaskID = found.task_id;
    if (!found.task_id.empty()) {
      // A cached task that is still running or whose file fails on the service's side leaves
      // the upload to try; anything else (done, a failed query, an output that cannot be
      // written here) ends the run: a new task would meet the same output.
      TaskEnd end = DownloadTask(E, clock);
      if (end.status != exitcode::kDownloadFailed) return end.status;
      if (end.local) {
        clientlog::Infof("Failed to download packed file.");
        NameCompleteTask(E);
        return end.status;
      }
    }
    clientlog::Debugf("no cache found");
  }

  // Upload, then wait for the task and download its result.
  int status = upload::DoUpload(E, digest, clock);
  if (status != exitcode::kSuccess) return status;
  TaskEnd end = DownloadTask(E, clock);
  if (end.status == exitcode::kDownloadFailed) clientlog::Infof("Failed to download packed file.");
  if (end.complete) NameCompleteTask(E);
  return end.status;
}

}  // namespace handler
