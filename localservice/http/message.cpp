// Header look-ups of a request, and the stored file a reply is sent from.
#include "http/message.h"

#include <strings.h>
#include <unistd.h>

namespace ls {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HeaderOf(const Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers) {
    if (SameName(n, name)) return v;
  }
  return "";
}

std::size_t HeaderCount(const Request& req, std::string_view name) {
  std::size_t count = 0;
  for (const auto& h : req.headers) count += SameName(h.first, name) ? 1 : 0;
  return count;
}

bool HasHeader(const Request& req, std::string_view name) { return HeaderCount(req, name) > 0; }

FileSource::~FileSource() {
  if (fd >= 0) close(fd);
}

}  // namespace ls
