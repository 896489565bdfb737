// The cached lookup: an earlier result of the same file and settings saves the upload.
#pragma once

#include <string>

#include "options/options.h"

namespace cache {

/// Asks for an earlier result of the same file and settings. True with the task ID (empty when
/// none or when the request failed) and the input's digest, for the upload to reuse; false with
/// `err` when the input or its signature failed.
bool GetCachedTaskID(const options::Options& E, std::string* taskID, std::string* fileMd5, std::string* err);

}  // namespace cache
