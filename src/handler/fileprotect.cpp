#include <sys/stat.h>

#include <cerrno>

#include "cache/cache.h"
#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "flags/flags.h"
#include "handler/handler.h"
#include "upload/upload.h"

namespace handler {

namespace {

// Prints the usage text and ends the run: the user left out something the job needs.
[[noreturn]] void MissingOption(const char* message) {
  clientlog::Errorf(message);
  flags::PrintUsage();
  exitcode::Exit(exitcode::kFailure);
}

}  // namespace

void DoFileProtect(options::Options& E) {
  // Checks: what this job needs beyond the front end's checks.
  if (E.Skey.empty()) MissingOption("skey is required");
  if (E.Input.empty()) MissingOption("input file is required");
  struct stat st;
  if (::stat(E.Input.c_str(), &st) != 0 && errno == ENOENT) {
    clientlog::Errorf("input file not exists");
    exitcode::Exit(exitcode::kFailure);
  }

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
