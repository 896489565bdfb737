// Inside the outfile module: where the output lies, as the kernel resolves the path. No link is
// ever read and followed by hand: the kernel follows each one under its own rules (permissions,
// fs.protected_symlinks, magic links such as /dev/stdout), and every later step works from a
// descriptor of the real directory, so nothing between the check and the use can redirect it.
#pragma once

#include <string>
#include <vector>

#include "utils/fd.h"

namespace outfile::resolve {

/// What the output path names.
enum class What {
  kRegular,  ///< an existing regular file: `fd` on it, `dirfd` and `name` its real place
  kDirect,   ///< an existing character device or FIFO (a pipe too): `fd` on it
  kNew,      ///< nothing yet: `name` is to be made in `dirfd` once the directories `missing` are
  kLink,     ///< a link to nothing yet: `name` in `dirfd` is the link
};

/// A directory made below another one, to be removed again by a probe.
struct Made {
  utils::Fd parent;  ///< the directory it was made in
  std::string name;  ///< its name there
};

/// The resolved output; its descriptors close when it goes.
struct Place {
  What what = What::kNew;            ///< what the path names
  utils::Fd fd;                      ///< O_PATH on the existing output (kRegular, kDirect)
  utils::Fd dirfd;                   ///< O_PATH on the directory the output is in (kNew: the deepest existing one)
  std::string name;                  ///< the output's entry in that directory
  std::vector<std::string> missing;  ///< kNew: directories to make below `dirfd`, outermost first
  std::string dirtext;               ///< the path of `dirfd`'s directory, for lines
  std::vector<Made> made;            ///< directories MakeMissing made, outermost first
};

/// Resolves `output` through the kernel; false with `why`, the reason it cannot be an output
/// (a directory, a block device, a socket, a trailing slash on what is no directory, a parent
/// that is a file, a link the kernel will not follow, ...).
bool Resolve(const std::string& output, Place* p, std::string* why);
/// Makes the directories `p->missing` (0755 less the mask), each below the one before, and moves
/// `p->dirfd` down to the last; false with `why`. Each one made is listed in `p->made`.
bool MakeMissing(Place* p, std::string* why);
/// For kLink: has the kernel create the link's target (under its rules), learns its real
/// directory and name, and removes it again at once; `p` becomes kNew there. Call inside a
/// SignalBlock. False with `why` (the kernel would not create it).
bool FindLinkTarget(Place* p, std::string* why);
/// "/proc/self/fd/N": the kernel's own link to the object open on `fd`.
std::string ProcPath(int fd);
/// `path` joined to `name` for a line ("." leaves `name` alone).
std::string Join(const std::string& path, const std::string& name);

}  // namespace outfile::resolve
