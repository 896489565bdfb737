// Digests, addresses, the run tag, timestamps, paths, the build texts and small byte-level text rules.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace utils {

/// Client version, fixed by the build.
extern const char* const Version;
/// Build time such as 2026-12-16-UTC/00:45:12, taken when the commit built changes.
extern const char* const BuildTime;
/// 40 hex digits of the revision built (zeros outside a git checkout).
extern const char* const CommitID;
/// Default service address (https scheme and host name, no port or path).
extern const char* const kDefaultURL;
/// Host name of the default service address.
extern const char* const kDefaultHost;
/// The 9-byte separator of the key package signature, agreed with the service.
extern const char* const kKeySignSeparator;

/// MD5 of `text` as 32 lower-case hex digits; false and `err` set on failure.
bool Md5WithText(std::string_view text, std::string* hex, std::string* err);
/// MD5 of a byte sequence; same shape as Md5WithText.
bool Md5WithBytes(std::string_view bytes, std::string* hex, std::string* err);
/// MD5 of an open file `fd`: rewinds first (ignoring failure), reads to the end in pieces.
bool Md5WithFile(int fd, std::string* hex, std::string* err);

/// An incremental MD5 state for data that arrives in pieces.
struct Md5Stream {
  void* ctx = nullptr;  ///< the OpenSSL digest context (EVP_MD_CTX*)
};
/// Starts a digest; false and `err` on failure.
bool Md5Begin(Md5Stream* s, std::string* err);
/// Adds bytes to the digest.
bool Md5Update(Md5Stream* s, std::string_view bytes, std::string* err);
/// Finishes the digest as 32 lower-case hex digits and frees the state.
bool Md5End(Md5Stream* s, std::string* hex, std::string* err);
/// Frees a digest state that will not be finished (safe to call twice).
void Md5Free(Md5Stream* s);

/// A file's digest with the identity and change stamps the file had when it was opened, so that
/// a later look can tell whether it is still the same file, unchanged.
struct FileDigest {
  std::string md5;        ///< 32 lower-case hex digits; empty while not made
  int64_t size = -1;      ///< the file's size in bytes; -1 when not taken
  int64_t mtime_ns = -1;  ///< its modification time, nanoseconds since the epoch
  int64_t ctime_ns = -1;  ///< its change time (any write, truncation or change of its attributes)
  uint64_t dev = 0;       ///< the device it lies on
  uint64_t ino = 0;       ///< its inode there
};
/// Takes the identity and change stamps of the open file `fd` into `d`; false with `err`.
bool StampFile(int fd, FileDigest* d, std::string* err);
/// What differs between the file stamped in `d` and the status `now` ("its size (3 bytes, now
/// 5), its modification time"); empty when nothing does or `d` holds no stamp.
std::string Changes(const FileDigest& d, const struct stat& now);
/// Changes() for the open file `fd`; a failed look is named as the change.
std::string ChangesOf(int fd, const FileDigest& d);
/// Changes() for the file `path` names now (another file put at the name shows as a new device
/// and inode); a path that cannot be looked at gives "" (whoever opens it next reports that).
std::string ChangesAt(const std::string& path, const FileDigest& d);
/// What shows that the open file `fd` holds more than its `size` bytes ("it yields more bytes
/// than its size of 0 bytes": a file that grew, or one whose size says nothing, as under /proc);
/// empty when a read at `size` finds the end.
std::string MoreThanSize(int fd, int64_t size);
/// True when ChangesAt() names a change.
bool ChangedSince(const std::string& path, const FileDigest& d);

/// True for an absolute http or https address with a host name, IPv4 or bracketed IPv6 and optional port.
bool IsValidURL(std::string_view url);
/// The host of the address with ":port" when it has one; empty when the address is not usable.
std::string GetHostNameFromURL(std::string_view url);

/// `length` characters from the run tag alphabet, the generator seeded from the clock on each call.
std::string RandomStr(int64_t length);
/// The current Unix time in whole seconds, as decimal text.
std::string Timestamp();
/// The current Unix time in whole seconds.
int64_t UnixSeconds();
/// Sleeps for `seconds` (nothing when not positive).
void SleepSeconds(int64_t seconds);
/// The clock and the sleeper of a step that waits: handed to it (a parameter, or a field of the
/// step's owner) so that a test passes its own and waits for nothing; the real ones by default.
struct Clock {
  std::function<int64_t()> now = UnixSeconds;             ///< the current Unix time in whole seconds
  std::function<void(int64_t seconds)> sleep = SleepSeconds;  ///< sleeps for `seconds`
};

/// Joins a base address and a path with exactly one "/": drops one trailing "/" of `base`,
/// puts "/" in front of `path` when it is empty or lacks one.
std::string JoinHostPath(std::string_view base, std::string_view path);
/// Cleans a slash-separated path: no ".", "..", doubled or trailing separators ("." when empty).
std::string CleanPath(std::string_view path);
/// The absolute, cleaned form of `path` (relative paths join the working directory).
std::string AbsPath(std::string_view path);
/// The directory part of `path`: cleaned text before the last "/", "." without one, "/" at the root.
std::string DirName(std::string_view path);
/// The last element of `path` (what a file part names the file by).
std::string BaseName(std::string_view path);
/// Creates `dir` and its missing parents with `mode`; an existing directory is no failure.
bool MkdirAll(const std::string& dir, unsigned mode, std::string* err);
/// Text of an errno value, such as "no such file or directory".
std::string ErrnoText(int errnum);
/// Writes all of `data` to `fd`, resuming after partial writes and EINTR; false with errno set.
/// Only write(2) is called: safe inside a signal handler.
bool WriteAll(int fd, std::string_view data);

/// Lower-case hex digits of `bytes`, two per byte.
std::string Hex(std::string_view bytes);
/// The ASCII letter `c` in lower case; every other byte unchanged.
char LowerAscii(char c);
/// True when `a` and `b` are equal once ASCII letters are folded to lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
/// Length of the valid UTF-8 sequence starting at s[i], 0 when the byte there starts none.
/// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t Utf8SeqLen(std::string_view s, size_t i);

}  // namespace utils
