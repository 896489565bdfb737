// Addresses (validity, host, joining), paths (cleaned, absolute, made), the run tag, the clock
// and the sleeper that tests may replace.
#include "utils/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "config.h"

namespace utils {

const char* const Version = KELVANE_VERSION;
const char* const kDefaultURL = KELVANE_DEFAULT_URL;
const char* const kDefaultHost = KELVANE_DEFAULT_HOST;
const char* const kKeySignSeparator = KELVANE_KEY_SIGN_SEPARATOR;

namespace {

// True for empty text as well, which lets SplitHostPort accept "host:" as a host with an empty
// port.
bool IsDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A host name or IPv4 address: letters, digits, "-", "." and "_" only.
bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Tests the characters and asks for at least one colon, so the shortest text it accepts is two
// long, such as "::".
bool IsIPv6Literal(std::string_view s) {
  if (s.size() < 2) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return s.find(':') != std::string_view::npos;
}

// Splits a host part into host name and port: the port follows the last colon when it is
// empty or all digits; brackets around an IPv6 address are removed.
void SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  std::string_view h = hostport, p;
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  // A colon inside brackets belongs to the address, not to a port. In "[::1]:443" the last colon
  // follows the bracket, giving host "::1" and port "443"; in "[::1]" it comes before the bracket,
  // so the port stays empty.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      IsDigits(hostport.substr(colon + 1))) {
    h = hostport.substr(0, colon);
    p = hostport.substr(colon + 1);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(p);
}

// The parts of an absolute address.
struct URLParts {
  std::string scheme;    // lower-cased scheme
  std::string userinfo;  // text before "@" in the authority
  std::string host;      // authority without user information (host name and optional ":port")
  std::string path;      // everything from the first "/", "?" or "#" after the authority
};

// Splits an absolute address "scheme://authority/rest"; false when it has no scheme and "//".
bool ParseURL(std::string_view url, URLParts* parts) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  // The first character must be a letter; digits, "+", "-" and "." are accepted from the second
  // on.
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Without a path, query or fragment this is npos, and the authority then runs to the end of the
  // text.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  parts->scheme.clear();
  for (char c : scheme) parts->scheme += LowerAscii(c);
  // The last "@" divides the authority, so "a@b@host" has the user information "a@b" and the host
  // "host".
  size_t at = authority.rfind('@');
  parts->userinfo = at == std::string_view::npos ? "" : std::string(authority.substr(0, at));
  parts->host = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  parts->path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  return true;
}

}  // namespace

bool IsValidURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  URLParts p;
  if (!ParseURL(url, &p)) return false;
  if (p.scheme != "http" && p.scheme != "https") return false;
  std::string host, port;
  SplitHostPort(p.host, &host, &port);
  // The length test comes first so that std::stoul sees at most five digits and cannot overflow;
  // SplitHostPort has already made sure they are digits. "65535" passes, "65536" does not, and an
  // empty port is accepted.
  if (!port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) return false;
  // SplitHostPort strips the brackets from host, so the unsplit text has to tell which check
  // applies.
  bool bracketed = !p.host.empty() && p.host.front() == '[';
  if (bracketed) return IsIPv6Literal(host);
  return IsHostName(host);
}

std::string GetHostNameFromURL(std::string_view url) {
  if (!IsValidURL(url)) return "";
  URLParts p;
  if (!ParseURL(url, &p)) return "";
  std::string host, port;
  SplitHostPort(p.host, &host, &port);
  if (!port.empty()) return host + ":" + port;
  return host;
}

std::string RandomStr(int64_t length) {
  static const char alphabet[] = "abcdefghigklmnopqrstuvwxyzABCDEFGHIGKLMNOPQRSTUVWXYZ1234567890";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::mt19937_64 gen(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  // Both bounds are included, matching the 62 characters of the alphabet; the bound must follow if
  // the alphabet changes length.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  while (int64_t(out.size()) < length) out += alphabet[pick(gen)];
  return out;
}

int64_t UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string Timestamp() { return std::to_string(UnixSeconds()); }

void SleepSeconds(int64_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Leaves one slash at the joint when each side has at most one there: "a/" with "/b" and "a" with
// "b" both give "a/b". An empty path still adds the slash, giving "a/".
std::string JoinHostPath(std::string_view base, std::string_view path) {
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out += '/';
  out.append(path);
  return out;
}

// Works on the text alone and does not look at the disk, so symbolic links are not followed:
// "/a/./b//../c" becomes "/a/c". The parts are views into path, joined before returning.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // ".." removes the element before it. With nothing to remove, it is dropped in a rooted path
      // ("/../a" gives "/a") and kept in a relative one ("../../a" stays).
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd;
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE means the buffer was too small and is worth a larger one. On other errors the result
    // is the cleaned path, still relative.
    if (errno != ERANGE) return CleanPath(path);
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return CleanPath(cwd + "/" + std::string(path));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" rather than empty text; CleanPath then drops it
  // elsewhere, so "a/b" gives "a" and "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // The loop above reduces "///" to "/", which has no last element to cut out.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates missing parents first by calling itself on the parent path. Directories already made
// remain when a later step fails.
bool MkdirAll(const std::string& dir, unsigned mode, std::string* err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = "mkdir " + dir + ": not a directory";
    return false;
  }
  // Skips trailing slashes before looking for the parent, so "a/b//" has the parent "a". The
  // recursion ends at an existing directory, or where no parent is left to name.
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (!MkdirAll(dir.substr(0, slash), mode, err)) return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Something else may have created the directory since the first stat, which counts as success.
    // The error was saved in e because this stat can overwrite errno.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *err = "mkdir " + dir + ": " + ErrnoText(e);
    return false;
  }
  return true;
}

}  // namespace utils
