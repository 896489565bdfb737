// The upload of the input file (its attempts and the retry policy) and the key package request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "api/api.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "options/options.h"
#include "utils/utils.h"

namespace upload {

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

/// How one upload attempt ended.
enum class Outcome {
  kAccepted,         ///< the service answered with a task ID (maybe empty)
  kFailed,           ///< failed before the whole form was sent, or answered with a failure: worth a second try
  kReplyLost,        ///< the whole form was sent but no usable reply came: the service may have made a task
  kRedirectFailed,   ///< a redirect loop or a refused redirect: a second attempt would meet it again
  kInputChanged,     ///< the input changed while it was sent
  kChangedUnsent,    ///< the input is no longer the file digested, found before this attempt sent any of it
  kInputUnreadable,  ///< the input could not be read for its digest
  kSignFailed,       ///< the file signature could not be made
  kStopped,          ///< a known refusal ends the run
};

/// What one upload attempt gave.
struct Attempt {
  Outcome outcome = Outcome::kFailed;
  std::string task_id;  ///< with kAccepted: the new task's ID, maybe empty
  int status = 0;      ///< with kStopped: the exit status the refusal calls for
};

/// Uploads `E.Input` (at most two attempts, 1 s apart); 0 with `E.TaskID` set, else 5, 6 or 7,
/// or the status of a known refusal. `digest` is the input's digest when this run made it
/// already (the cached lookup); when its md5 is empty, the digest is made from the bytes as the
/// first attempt sends them, so the input is read once. A second attempt follows only a failure
/// before the whole form was sent or a failure the service answered with, and only when the
/// input is still as it was digested (else 6); a reply lost after the whole form was sent ends
/// with 7 and a line saying the service may have made a task. The pause between attempts is
/// slept on `clock`.
int DoUpload(options::Options& E, const utils::FileDigest& digest, const utils::Clock& clock);
/// One upload attempt. With `digest->md5` set it signs with that digest; when it is empty, the
/// digest is made from the file's bytes as they are sent, the signed fields follow the file
/// once it is known, and `digest` then holds it with the file's size and time at the start.
Attempt upload(const options::Options& E, utils::FileDigest* digest);

/// One key package request. 0 when answered: `keys` filled and *ready set when the package is
/// ready, *ready false when not ready yet. 16 when the request failed or was refused; the
/// status of a known refusal.
int GetAvailableKeys(const options::Options& E, const std::string& sign, api::KeyPackageData* keys, bool* ready);

}  // namespace upload
