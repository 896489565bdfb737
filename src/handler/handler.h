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
/// DoDownload that also tells, when it gives 20, whether the download failed on this side
/// (*local: the output could not be created, written or put in place) rather than remotely
/// (the file server's error, a digest mismatch, the time limit).
int DownloadTask(options::Options& E, bool* local, const utils::Clock& clock);
/// The white-box key flow. 0 when the key archive was stored and verified; 16 when a request
/// failed or the time limit passed; the status of a known refusal; 20 when the archive failed.
int DoKeyProtect(options::Options& E, const utils::Clock& clock = {});

}  // namespace handler
