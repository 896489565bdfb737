// The three jobs: protect a file, fetch the result of a task, obtain a white-box key package.
#pragma once

#include <string>

#include "options/options.h"

namespace handler {

/// Ends the run with status 1 and an error line when `E.Output` cannot be written (a directory,
/// a parent that is a file, a name too long): checked before any request.
void CheckOutput(const options::Options& E);
/// The file protection flow; never returns: ends the process with its status.
[[noreturn]] void DoFileProtect(options::Options& E);
/// The download job for `E.TaskID`: poll, choose the address, fetch, check, report; true when
/// the file was stored and verified. A failed status query ends the process with status 16.
bool DoDownload(options::Options& E);
/// The white-box key flow; true when the key archive was stored and verified.
/// A failed request or the time limit ends the process with status 16.
bool DoKeyProtect(options::Options& E);

}  // namespace handler
