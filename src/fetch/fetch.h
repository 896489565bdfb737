// The download of a task's file: the choice of address, the mirror wait and the verified fetch.
#pragma once

#include <string>

#include "api/api.h"
#include "options/options.h"

namespace fetch {

/// The download address: the mirror as given, or Host and URL joined by one "/".
std::string chooseMirrors(const api::PackData& d, bool mirror);
/// Fetches one task's file from the mirror or the file server and checks it.
bool FetchFile(const api::PackData& d, const std::string& output, bool mirror, std::string* err);
/// Fetches `url` into a temporary file (see outfile) while digesting it, and puts it in place of
/// `output` only when the digest equals `md5`; an existing output is never damaged.
bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output,
                       std::string* err);
/// Fetches the completed task `rec` into `E.Output`: from the default service's mirror when it
/// offers one within a few queries (unless `E.Direct`), else from the file server; false with `err`.
bool FetchTaskFile(const options::Options& E, api::PackData rec, std::string* err);
/// Logs where the verified file now lies: "Done, file saved at <absolute path> ".
void ReportSaved(const std::string& output);

}  // namespace fetch
