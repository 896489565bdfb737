// Inside the outfile module: temporary files, and putting a verified one in the output's place.
#pragma once

#include <string>

#include "outfile/outfile.h"

namespace outfile::place {

/// Opens a temporary file in the directory `dirfd` for `f`: unnamed where the file system has
/// them, else named and registered for removal in the same signal-free step; 0 or the errno.
int MakeTemp(int dirfd, File* f);
/// Whether a temporary file can be made in `dirfd`, trying it and leaving none; 0 or the errno.
int ProbeTemp(int dirfd);
/// Opens TMPDIR (else /tmp), named in `path`: where the download waits when the output's own
/// directory takes no file; -1 with errno set.
int OpenElsewhere(std::string* path);
/// True when the object open on `fd` (an O_PATH descriptor) may be written, by the kernel's
/// rules for opening it; errno set otherwise.
bool Writable(int fd);
/// Puts the verified temporary file in the output's place, with the permission bits (and, run
/// as root, the owner) of the file it replaces, 0644 less the mask for a new one; an output in a
/// directory that takes no file is copied into in place and read back against `md5`. False with
/// `err` (logged).
bool Place(File* f, const std::string& md5, std::string* err);
/// Logs "Write file failed" with `what`, puts it in `err` and returns false.
bool WriteFailed(const std::string& what, std::string* err);

}  // namespace outfile::place
