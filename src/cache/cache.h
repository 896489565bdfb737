// The cached lookup: an earlier result of the same file and settings saves the upload.
#pragma once

#include <string>

#include "options/options.h"
#include "utils/utils.h"

namespace cache {

/// What the lookup found.
struct Lookup {
  std::string task_id;       ///< the earlier task; empty when none or when the request failed
  utils::FileDigest digest;  ///< the input's digest with its size and time, for the upload to reuse
  std::string err;           ///< set when the input or its signature failed: the run ends
  std::string cause;         ///< with `err`, when the system gave a reason: the input's path and that reason
  bool changed = false;      ///< with `err`: the input changed while it was read for its digest
};

/// True when this run may use the lookup: it names the file, the kind, the libraries and the
/// tools version, never the SDK configuration, so with `-config` it could hand back the result
/// of another configuration. False (after a debug line saying why) with a configuration set.
bool Usable(const options::Options& E);
/// Asks for an earlier result of the same file and settings. True with `out->task_id` (empty
/// when none) and the input's digest; false with `out->err` when the input could not be opened
/// or read, changed while it was read (`out->changed`), or its signature failed.
bool GetCachedTaskID(const options::Options& E, Lookup* out);

}  // namespace cache
