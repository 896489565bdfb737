// The three jobs: protect a file, fetch the result of a task, obtain a white-box key package.
// Each returns the run's exit status; none ends the process.
#pragma once

#include "options/options.h"
#include "utils/utils.h"

namespace handler {

/// True when `E.Output` can be written; false after an error line when it cannot (a directory,
/// a parent that is a file, a name too long): the run then ends with status 1. Checked before
/// any request.
bool CheckOutput(const options::Options& E);
/// The file protection flow: checks, cached lookup, upload, download. Returns its exit status.
/// Every job waits on `clock` (the real one unless a test hands its own).
int DoFileProtect(options::Options& E, const utils::Clock& clock = {});
/// The download job for `E.TaskID`: poll, choose the address, fetch, check, report. 0 when the
/// file was stored and verified; 16 when a status query failed; 20 when the task did not
/// complete in time or its file could not be fetched and verified (1 for an unusable output).
int DoDownload(options::Options& E, const utils::Clock& clock = {});
/// How DownloadTask ended: its exit status, and when that is 20, whether the task had completed
/// (its download failed) and whether that failure was on this side (the output could not be
/// created, written or put in place) rather than remote (the file server's error, a digest
/// mismatch).
struct TaskEnd {
  int status = 0;
  bool complete = false;
  bool local = false;
};
/// DoDownload without its closing line for a completed task whose download failed.
TaskEnd DownloadTask(options::Options& E, const utils::Clock& clock);
/// The line that follows every other one when a completed task's download failed: it names the
/// task and says that -g fetches it.
void NameCompleteTask(const options::Options& E);
/// The white-box key flow. 0 when the key archive was stored and verified; 16 when a request
/// failed or the time limit passed; the status of a known refusal; 20 when the archive failed.
int DoKeyProtect(options::Options& E, const utils::Clock& clock = {});

}  // namespace handler
