// The verified file copied out of its temporary file into a character device, FIFO or pipe: free
// of signals from the first byte to the last, digested again on the way, its last piece held back
// until that digest matches too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "hashq/hashq.h"
#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

namespace outfile::place {

namespace {

using utils::ErrnoText;

// Opens the direct output for writing, through the kernel's link to what the path named when it
// was resolved. A FIFO without a reader yet is waited for, as a shell redirect would (signals
// still end the run then: nothing was written); only verified bytes ever come.
bool OpenDirect(File* f, std::string* err) {
  std::string path = resolve::ProcPath(f->target.Get());
  f->out.Reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!f->out.Valid() && errno == ENXIO) f->out.Reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!f->out.Valid()) {
    *err = "open " + f->output + ": " + ErrnoText(errno);
    return false;
  }
  int flags = ::fcntl(f->out.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(f->out.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

// Reads the piece of the temporary file at `at` into `buf` and adds it to `md5`: its length, or
// 0 with `why`.
size_t ReadPiece(const File& f, off_t at, char* buf, utils::Md5Stream* md5, std::string* why) {
  size_t want = size_t(std::min<off_t>(f.written - at, off_t(hashq::kBufferBytes)));
  ssize_t n;
  do {
    n = ::pread(f.fd.Get(), buf, want, at);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *why = "read the temporary file: " + ErrnoText(n < 0 ? errno : EIO);
    return 0;
  }
  return utils::Md5Update(md5, std::string_view(buf, size_t(n)), why) ? size_t(n) : 0;
}

// Copies the temporary file to `out`, digesting what it reads; the last piece is written only
// once the digest of the whole equals `md5`. `copied` counts the bytes written. Empty, or why not.
std::string Copy(const File& f, const std::string& md5, long long* copied) {
  utils::Md5Stream digest;
  std::string why;
  if (!utils::Md5Begin(&digest, &why)) return why;
  std::unique_ptr<char[]> bufs[2] = {std::make_unique<char[]>(hashq::kBufferBytes),
                                     std::make_unique<char[]>(hashq::kBufferBytes)};
  size_t held = 0;  // the bytes in bufs[0], read and not yet written
  for (off_t at = 0; at < f.written;) {
    // The next piece is read and digested on a second thread while this one goes out, so the
    // second digest costs next to no time beside the writes. The thread starts with every
    // signal but the faults held back, as here.
    size_t n = 0;
    std::string read_why;
    auto next = [&f, &bufs, &digest, &n, &read_why, at] { n = ReadPiece(f, at, bufs[1].get(), &digest, &read_why); };
    std::thread reader;
    try {
      reader = std::thread(next);
    } catch (const std::system_error&) {
      next();
    }
    bool wrote = held == 0 || utils::WriteAll(f.out.Get(), std::string_view(bufs[0].get(), held));
    int e = errno;
    if (reader.joinable()) reader.join();
    if (!wrote) {
      why = "write " + f.output + ": " + ErrnoText(e);
      break;
    }
    *copied += (long long)held;
    held = 0;
    if (n == 0) {
      why = read_why;
      break;
    }
    std::swap(bufs[0], bufs[1]);
    held = n;
    at += off_t(n);
  }
  std::string got;
  if (!why.empty()) {
    utils::Md5Free(&digest);
    return why;
  }
  if (!utils::Md5End(&digest, &got, &why)) return why;
  if (got != md5) {
    return "the temporary file in " + f.where + " does not read back as verified; " + f.output + " got " +
           std::to_string(*copied) + " of its " + std::to_string(f.written) + " bytes";
  }
  if (held > 0 && !utils::WriteAll(f.out.Get(), std::string_view(bufs[0].get(), held)))
    return "write " + f.output + ": " + ErrnoText(errno);
  *copied += (long long)held;
  return "";
}

}  // namespace

bool CopyToDirect(File* f, const std::string& md5, std::string* err) {
  std::string why;
  if (!OpenDirect(f, &why)) return WriteFailed(why, err);
  // A reader gets the whole file or nothing that a signal cut off: every catchable signal, and
  // SIGSEGV, SIGBUS, SIGFPE or SIGILL that another process sends, waits until the copy ended and
  // then ends the run as it would have. A reader that leaves ends the copy (broken pipe); one
  // that stops reading holds the copy, and the signal, until it reads on or leaves.
  pending::SignalBlock block;
  pending::CrashHold hold;
  long long copied = 0;
  why = Copy(*f, md5, &copied);
  // The close is looked at too: a device may report a failed write only then.
  int rc = f->out.Close();
  if (why.empty() && rc != 0) why = "write " + f->output + ": " + ErrnoText(errno);
  return why.empty() ? true : WriteFailed(why, err);
}

}  // namespace outfile::place
