// The run options record: every option value of one run.
#pragma once

#include <cstdint>
#include <string>

namespace options {

/// Every option of the run, filled with defaults, then by the command line.
/// Texts are byte strings, integers signed 64-bit, switches booleans.
struct Options {
  bool Help = false;             ///< -h: print the usage text and end with 0.
  std::string Input;             ///< -i: path of the file to protect.
  std::string Output;            ///< -o: where the protected file or key archive is stored.
  std::string URL;               ///< -url: service address; request paths are appended as text.
  bool Verbose = false;          ///< -v: debug lines and the upload progress bar.
  std::string Type;              ///< -type: protection kind, sent unchanged; "wbaes" picks the key job.
  std::string Lib;               ///< -lib: colon-separated library names, sent unchanged.
  std::string Akey;              ///< -akey: access key, required for every job.
  std::string Skey;              ///< -skey: secret key; only ever enters signatures.
  std::string TaskID;            ///< -g: task to fetch; the protect flow stores the learnt task ID here.
  int64_t Timeout = 0;           ///< -t: wait limit in seconds; the pollers clamp it in place.
  bool ShowVersion = false;      ///< -V: print the version texts and end with 0.
  std::string Version;           ///< client version (not an option).
  std::string Shell;             ///< -shell: protection tools version, sent unchanged.
  bool NoCache = false;          ///< -nocache: skip the cached result lookup.
  bool Direct = false;           ///< -direct: never download from a mirror.
  int64_t ConfigID = 0;          ///< -config: SDK configuration ID, sent in the upload form.
  int64_t UploadTimeout = 0;     ///< -ut: time limit in seconds of the upload and key requests.
};

}  // namespace options
