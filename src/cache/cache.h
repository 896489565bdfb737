// The cached lookup: an earlier result of the same file and settings saves the upload.
#pragma once

#include <string>

#include "options/options.h"

namespace cache {

/// The exact cached-lookup body for these values (sorted keys, escapes, final line feed).
std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shellType, const std::string& shellVersion,
                             const std::string& sign, const std::string& timestamp);
/// Asks for an earlier result of the same file and settings. True with the task ID (empty when
/// none or when the request failed) and the input's digest, for the upload to reuse; false with
/// `err` when the input or its signature failed.
bool GetCachedTaskID(const options::Options& E, std::string* taskID, std::string* fileMd5, std::string* err);

}  // namespace cache
