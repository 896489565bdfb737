// MD5 digests through OpenSSL: of texts, of open files, and of data arriving in pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include "utils/utils.h"

namespace utils {

// Overwrites s->ctx without freeing what it held, so the stream must be new or already ended or
// freed. On failure the new context is freed here and s stays as it was; on success the context
// belongs to s until Md5End or Md5Free.
bool Md5Begin(Md5Stream* s, std::string* err) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    *err = "md5 digest unavailable";
    return false;
  }
  s->ctx = ctx;
  return true;
}

bool Md5Update(Md5Stream* s, std::string_view bytes, std::string* err) {
  if (!s->ctx || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(s->ctx), bytes.data(), bytes.size()) != 1) {
    *err = "md5 digest update failed";
    return false;
  }
  return true;
}

// Ends the stream whether or not it succeeds: the context is freed before the result is looked at,
// so callers need no Md5Free afterwards, and a later Md5Update fails on the null context. The 16
// digest bytes become 32 lowercase hex digits.
bool Md5End(Md5Stream* s, std::string* hex, std::string* err) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = s->ctx && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(s->ctx), md, &len) == 1 && len == 16;
  Md5Free(s);
  if (!ok) {
    *err = "md5 digest failed";
    return false;
  }
  *hex = Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  return true;
}

// Clearing the pointer makes a second call harmless, since OpenSSL ignores a null context.
void Md5Free(Md5Stream* s) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(s->ctx));
  s->ctx = nullptr;
}

bool Md5WithBytes(std::string_view bytes, std::string* hex, std::string* err) {
  Md5Stream s;
  if (!Md5Begin(&s, err)) return false;
  if (!Md5Update(&s, bytes, err)) {
    Md5Free(&s);
    return false;
  }
  return Md5End(&s, hex, err);
}

bool Md5WithText(std::string_view text, std::string* hex, std::string* err) {
  return Md5WithBytes(text, hex, err);
}

bool Md5WithFile(int fd, std::string* hex, std::string* err) {
  // Cleared first, so that a failed read does not leave an earlier digest behind.
  hex->clear();
  Md5Stream s;
  if (!Md5Begin(&s, err)) return false;
  (void)::lseek(fd, 0, SEEK_SET);  // a failed rewind leaves reading where the file stands
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint for read-ahead only
  // Pieces of 256 KiB hash as fast as larger ones (measured against 512 KiB and 1 MiB on a
  // 1 GiB file), and the piece stays in the processor's cache between the read and the digest.
  std::vector<char> buf(256 << 10);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupted the read took no bytes, so the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "read: " + ErrnoText(errno);
      Md5Free(&s);
      return false;
    }
    // End of file. An empty file gets here at once and yields the digest of no bytes.
    if (n == 0) break;
    if (!Md5Update(&s, std::string_view(buf.data(), size_t(n)), err)) {
      Md5Free(&s);
      return false;
    }
  }
  return Md5End(&s, hex, err);
}

namespace {

int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// Records the file's identity, size and times for a later comparison by Changes; md5 is left
// alone, and a failed fstat leaves d untouched.
bool StampFile(int fd, FileDigest* d, std::string* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = ErrnoText(errno);
    return false;
  }
  d->size = int64_t(st.st_size);
  d->mtime_ns = Nanoseconds(st.st_mtim);
  d->ctime_ns = Nanoseconds(st.st_ctim);
  d->dev = uint64_t(st.st_dev);
  d->ino = uint64_t(st.st_ino);
  return true;
}

// Lists the differences as text, empty when there are none. A file grown from 13 to 22 bytes gives
// "its size (13 bytes, now 22), its modification time, its change time".
std::string Changes(const FileDigest& d, const struct stat& now) {
  // A negative size marks a digest that was never stamped, so there is nothing to compare.
  if (d.size < 0) return "";
  std::string what;
  auto add = [&what](const std::string& one) { what += (what.empty() ? "" : ", ") + one; };
  if (uint64_t(now.st_dev) != d.dev || uint64_t(now.st_ino) != d.ino) add("another file has its name (device and inode)");
  if (int64_t(now.st_size) != d.size)
    add("its size (" + std::to_string(d.size) + " bytes, now " + std::to_string(int64_t(now.st_size)) + ")");
  if (Nanoseconds(now.st_mtim) != d.mtime_ns) add("its modification time");
  // Catches a rewrite whose size and modification time were put back, because setting those times
  // itself moves the change time.
  if (Nanoseconds(now.st_ctim) != d.ctime_ns) add("its change time");
  return what;
}

// Looks at the open file itself, so a rename over its path is not seen as another file. A failed
// fstat counts as a change here, unlike in ChangesAt.
std::string ChangesOf(int fd, const FileDigest& d) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "it can no longer be looked at: " + ErrnoText(errno);
  return Changes(d, st);
}

std::string ChangesAt(const std::string& path, const FileDigest& d) {
  struct stat st;
  // A path that cannot be looked at yields no text, so ChangedSince answers false for it.
  if (d.size < 0 || ::stat(path.c_str(), &st) != 0) return "";
  return Changes(d, st);
}

std::string MoreThanSize(int fd, int64_t size) {
  char byte;
  ssize_t n;
  do {
    n = ::pread(fd, &byte, 1, off_t(size));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  return "it yields more bytes than its size of " + std::to_string(size) + " bytes";
}

bool ChangedSince(const std::string& path, const FileDigest& d) { return !ChangesAt(path, d).empty(); }

}  // namespace utils
