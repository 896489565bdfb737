// The upload of the input file, the key package request, their replies and the screening of refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

namespace upload {

/// Reply envelope of the upload and of the key package request.
struct ApkServerResponse {
  bool Success = false;
  int64_t Stime = 0;
  std::string Rid;
  std::string Message;
  int64_t Code = 0;
  std::map<std::string, std::string> Data;  ///< "data"; empty when absent or null
};

/// Decodes a reply by the service's rules; false with `err` when it is not a valid envelope.
bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err);

/// The exit status a refusal message calls for, or -1 when it ends nothing.
int ScreenMessage(const std::string& message);
/// Ends the process when `message` is a known refusal; returns otherwise.
void permissionCheck(const std::string& message);

/// A byte source that reports each read.
struct ProgressReader {
  std::vector<std::string_view> parts;      ///< the finished form in memory, in pieces, in order
  size_t part = 0;                          ///< the piece being read
  size_t offset = 0;                        ///< bytes of that piece handed out so far
  std::function<void(int64_t)> Reporter;    ///< called after every read with its count (0 at the end)
};
/// Copies up to `size` bytes into `buf`, calls the reporter with the count, returns the count.
size_t Read(ProgressReader& r, char* buf, size_t size);

/// Uploads `E.Input` (two attempts, 1 s apart); 0 with `E.TaskID` set, else 5, 6 or 7.
/// A known refusal ends the process.
int DoUpload(options::Options& E);
/// One upload attempt with the file signature `sign`; true with the task ID (maybe empty).
bool upload(const options::Options& E, const std::string& sign, std::string* taskID);

/// One key package request. True with `data` filled and *ready set when the package is ready;
/// true with *ready false when not ready yet; false when the request failed or was refused.
bool GetAvailableKeys(const options::Options& E, const std::string& sign,
                      std::map<std::string, std::string>* data, bool* ready);

}  // namespace upload
