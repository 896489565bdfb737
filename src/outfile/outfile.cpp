#include "outfile/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "clientlog/log.h"

using clientlog::Errorf;
using clientlog::Infof;

namespace outfile {

namespace {

// The permission bits the committed file should get: those of the file it replaces, or 0644
// less the file-creation mask for a new one.
mode_t OutputMode(const std::string& output) {
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

// The temporary file, for the signal handler: an interrupted run (Ctrl-C, a CI job being
// cancelled) must not leave it behind.
char g_pending_temp[4096];

void RemovePendingTempAndDie(int sig) {
  if (g_pending_temp[0] != '\0') ::unlink(g_pending_temp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void WatchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // Leave alone a signal the caller chose to ignore (nohup, a shell's background job).
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemovePendingTempAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// Reports a failed write, rename or close of the file.
bool WriteFailed(const std::string& what, std::string* err) {
  *err = what;
  clientlog::Error("Write file failed", *err);
  return false;
}

}  // namespace

File::~File() {
  if (fd >= 0) ::close(fd);
  if (!temp.empty()) ::unlink(temp.c_str());
  g_pending_temp[0] = '\0';
  utils::Md5Free(&digest);
}

bool Open(const std::string& output, File* f, std::string* err) {
  f->output = output;
  std::string dir = utils::DirName(output);
  if (dir != "." && !utils::MkdirAll(dir, 0755, err)) {
    Errorf("create dir failed.[%s] %s", output, *err);
    return false;
  }
  WatchInterrupts();
  std::string path = dir + "/." + utils::BaseName(output) + ".kelvane-XXXXXX";
  f->fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (f->fd < 0) return WriteFailed("open " + path + ": " + utils::ErrnoText(errno), err);
  f->temp = path;
  if (path.size() < sizeof g_pending_temp) std::memcpy(g_pending_temp, path.c_str(), path.size() + 1);
  f->digest_ok = utils::Md5Begin(&f->digest, &f->digest_err);
  return true;
}

bool Write(File* f, std::string_view data, std::string* err) {
  if (f->digest_ok) f->digest_ok = utils::Md5Update(&f->digest, data, &f->digest_err);
  if (!utils::WriteAll(f->fd, data)) {
    *err = "write " + f->output + ": " + utils::ErrnoText(errno);
    return false;
  }
  return true;
}

bool Commit(File* f, const std::string& md5, std::string* err) {
  // The file is closed whatever fchmod says; the first failure is the one reported.
  int rc = ::fchmod(f->fd, OutputMode(f->output));
  int saved = errno;
  if (::close(f->fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  f->fd = -1;
  if (rc != 0) return WriteFailed("write " + f->output + ": " + utils::ErrnoText(saved), err);

  Infof("Download Success, Verifying...");
  std::string got;
  if (!f->digest_ok || !utils::Md5End(&f->digest, &got, &f->digest_err)) {
    *err = f->digest_err;
    clientlog::Error("Verifying md5 checksum failed", *err);
    return false;
  }
  if (got != md5) {
    clientlog::Error("file md5 mismatch");
    *err = "file md5 mismatch";
    return false;
  }
  if (::rename(f->temp.c_str(), f->output.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + utils::ErrnoText(errno), err);
  f->temp.clear();
  g_pending_temp[0] = '\0';
  Infof("Verifying md5 checksum success");
  return true;
}

}  // namespace outfile
