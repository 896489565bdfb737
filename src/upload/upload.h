// The upload of the input file, the key package request and the screening of refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "exitcode/exitcode.h"
#include "form/form.h"
#include "options/options.h"

namespace upload {

/// The exit status a refusal message calls for, or -1 when it ends nothing.
int ScreenMessage(const std::string& message);
/// The end of the run when `message` is a known refusal; otherwise the run goes on.
exitcode::Stop permissionCheck(const std::string& message);

/// The upload's form as it is sent: read from the input file as the bytes are asked for, each
/// read reported.
struct ProgressReader {
  form::Stream form;                      ///< the form, its file part read from the open input file
  std::function<void(int64_t)> Reporter;  ///< called after every read with its count (0 at the end)
  std::function<void(int64_t)> Rewound;   ///< called with the form offset when sending starts over
};
/// Reads up to `size` bytes of the form into `buf`, calls the reporter with the count and
/// returns it; on a read error or a changed file size `err` says why and nothing is reported.
size_t Read(ProgressReader& r, char* buf, size_t size, std::string* err);
/// Moves the form to `offset` to send it again (after a redirect); false when out of range.
bool Seek(ProgressReader& r, int64_t offset);

/// Uploads `E.Input` (two attempts, 1 s apart); 0 with `E.TaskID` set, else 5, 6 or 7, or the
/// status of a known refusal (no second attempt then). `fileMd5` is the input's digest when
/// this run already made it (the cached lookup); when empty, the input is read once to make it.
int DoUpload(options::Options& E, const std::string& fileMd5);
/// One upload attempt with the file signature `sign`; true with the task ID (maybe empty);
/// false when it failed, with `stop` set when a known refusal ends the run.
bool upload(const options::Options& E, const std::string& sign, std::string* taskID, exitcode::Stop* stop);

/// One key package request. 0 when answered: `data` filled and *ready set when the package is
/// ready, *ready false when not ready yet. 16 when the request failed or was refused; the
/// status of a known refusal.
int GetAvailableKeys(const options::Options& E, const std::string& sign, std::map<std::string, std::string>* data,
                     bool* ready);

}  // namespace upload
