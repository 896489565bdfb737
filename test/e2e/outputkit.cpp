// What the output tests share (see outputkit.h).
#include "outputkit.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;

// The copy is made once, on the first call; later calls in the same process return the same path.
std::string Shim() {
  static TempDir dir;
  static const std::string path = [] {
    std::string p = dir / "libfsshim.so";
    fs::copy_file(KELVANE_FSSHIM, p);
    chmod(dir.path.c_str(), 0755);
    chmod(p.c_str(), 0755);
    return p;
  }();
  return path;
}

Env WithShim(Env settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
  std::string opts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  settings.push_back({"LD_PRELOAD", Shim()});
  settings.push_back({"ASAN_OPTIONS", opts + "verify_asan_link_order=0"});
  return settings;
}

std::vector<std::string> AsNobody() {
  // An empty wrapper makes the fixtures run the program directly.
  if (!Root()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
          "--clear-groups"};
}

Tmpfs::Tmpfs(const std::string& d, const std::string& size, bool read_only) : dir(d) {
  mkdir(d.c_str(), 0755);
  mounted = mount("tmpfs", d.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  EXPECT_TRUE(mounted) << "mount tmpfs on " << d << ": " << strerror(errno);
}

Tmpfs::~Tmpfs() {
  // A lazy unmount succeeds even while a descriptor on the tmpfs is still open.
  if (mounted) umount2(dir.c_str(), MNT_DETACH);
}

void Fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(64 * 1024, 'f');
  // A short write still counts as progress, so the last bytes are taken too: with 100 KiB free, 64
  // KiB go in, then 36, then the next write fails and ends the loop.
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

}  // namespace e2e
