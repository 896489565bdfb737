// An upload's multipart form as it arrives: text fields kept in memory, the file part written to disk
// and digested, and the refusals that stop storing it before it is whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "rules/accounts.h"
#include "rules/md5.h"
#include "store/bgwriter.h"

namespace ls {

/// Refusal for an upload whose file could not be received or stored, or is too large.
inline constexpr const char* kUploadFileFailed = "upload file failed";

/// Parts a form may have: the service's forms have eight at most.
inline constexpr int kMaxFormParts = 32;
/// Bytes one text field may have.
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;
/// Bytes all text fields of a form may have together.
inline constexpr std::size_t kMaxFieldsBytes = 256 * 1024;

/// A multipart form as it streams in: text fields in memory, the "file" part to disk.
struct FormSink {
  std::string file_path;                       ///< where a "file" part goes; empty: it is a text field
  std::map<std::string, std::string> fields;   ///< text fields
  std::string error;                           ///< first problem with the form; set: refused with
  int error_status = 400;                      ///< ... this HTTP status
  int parts = 0;                               ///< parts begun so far
  std::size_t field_bytes = 0;                 ///< bytes of text fields so far
  const Accounts* accounts = nullptr;          ///< set: an unknown "akey" is refused once the field ends
  uint64_t max_file_bytes = 0;                 ///< > 0: a file part beyond this many bytes is refused
  std::string refusal;                         ///< the service's refusal, found while the form arrived;
                                               ///< set: nothing more is stored and what was is removed
  bool file_seen = false;                      ///< a "file" part arrived
  bool file_failed = false;                    ///< writing the "file" part failed
  std::string storage_error;                   ///< with file_failed: the path and the system's cause
  std::string file_name;                       ///< the file part's file name, as sent
  uint64_t file_size = 0;                      ///< bytes of the file part
  std::string file_md5;                        ///< MD5 hex of the file part, after FormFinish
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};  ///< open while the part arrives
  std::unique_ptr<PrefixMd5> md5;              ///< digest of the file part as written
  std::unique_ptr<BackgroundWriter> writer;    ///< writes `file` and feeds `md5`; goes before them
  std::string current;                         ///< name of the part being received
  bool in_file = false;                        ///< the part being received goes to disk
};

/// Starts a new part; true so the rest of the body is read (problems are kept in `error`), false
/// past kMaxFormParts: a form with that many parts is not worth reading on.
bool FormPartHeader(FormSink& form, const std::string& name, const std::string& filename);
/// Takes bytes of the current part; always true, as above.
bool FormPartData(FormSink& form, const char* data, std::size_t n);
/// Closes the file part and finishes its digest.
void FormFinish(FormSink& form);

}  // namespace ls
