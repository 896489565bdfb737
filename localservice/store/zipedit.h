// "Protection" of an uploaded file: a copy that differs from the input, written as a stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/md5.h"

namespace ls {

/// What writing a result file gave.
struct WriteOutcome {
  bool ok = false;           ///< the output file is complete
  bool added_entry = false;  ///< an entry was added to a zip archive (else a trailer was appended)
  std::string md5;           ///< MD5 hex of the output
  uint64_t size = 0;         ///< bytes written
  std::string error;         ///< why it failed
};

/// The end record of a plain zip archive (no zip64, one disk).
struct ZipEnd {
  uint64_t end_offset = 0;  ///< where the end record starts
  uint32_t entries = 0;     ///< entries in the central directory
  uint32_t cd_size = 0;     ///< bytes of the central directory
  uint32_t cd_offset = 0;   ///< where the central directory starts
  std::string comment;      ///< the archive comment, kept as it is
};

/// Finds the end record in `tail`, the last bytes of an archive of `file_size` bytes; false when
/// there is none or when the archive is not plain (zip64, several disks, a gap before the record).
bool FindZipEnd(std::string_view tail, uint64_t file_size, ZipEnd* end);

/// Turns the file at `path` into its protected form in place: a zip archive ("PK\3\4" at the start,
/// end record found, no zip64) gets one more stored entry `entry_name` holding `entry_data`, placed
/// before the central directory; any other file gets `entry_data` appended. `digest` must have seen
/// exactly the file's bytes as they were written; only the part of the file that the digest cannot
/// give is read back.
WriteOutcome ProtectInPlace(const std::string& path, const PrefixMd5& digest, std::string_view entry_name,
                            std::string_view entry_data);

/// Writes a zip archive at `out_path` with the single stored entry `entry_name` holding `entry_data`.
WriteOutcome WriteSingleEntryZip(const std::string& out_path, std::string_view entry_name,
                                 std::string_view entry_data);

}  // namespace ls
