// What the output tests share: the preload shim for every user, running as user nobody, a tmpfs
// of a given size, a file system filled to its last byte.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

/// User and group nobody.
inline constexpr int kNobody = 65534;

/// True when the test runs as root.
inline bool Root() { return geteuid() == 0; }

/// A copy of the preload library that every user can load: the build tree may be private.
std::string Shim();

/// The environment that preloads the shim with `settings`; a sanitizer runtime must then not
/// insist on being loaded first.
Env WithShim(Env settings);

/// setpriv to user and group nobody when the test is root; otherwise the test's own user, who
/// has no more rights than nobody over what the tests make read-only.
std::vector<std::string> AsNobody();

/// A tmpfs of `size` on the new directory `dir` (root only), unmounted when the object goes;
/// `read_only`: mounted so.
struct Tmpfs {
  std::string dir;
  bool mounted = false;
  Tmpfs(const std::string& d, const std::string& size, bool read_only = false);
  ~Tmpfs();
};

/// Writes to `path` until its file system is full.
void Fill(const std::string& path);

}  // namespace e2e
