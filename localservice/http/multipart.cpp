// A streaming multipart/form-data parser: delimiters found across piece borders, part headers
// bounded, and only the bytes that may start a delimiter held back.
#include "http/multipart.h"

#include <strings.h>

#include <cctype>

namespace ls {
namespace {

// Part headers beyond this are not a form the service reads.
constexpr std::size_t kMaxPartHeaders = 8 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the parameter starting `value` ends: the first ";" outside a quoted string.
std::size_t ParamEnd(std::string_view value) {
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ';' && !quoted) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The value of parameter `want` among the ";"-separated parameters of a header value.
std::string ParamOf(std::string_view value, std::string_view want) {
  while (!value.empty()) {
    const std::size_t semi = ParamEnd(value);
    std::string_view item = Trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || Lower(Trim(item.substr(0, eq))) != want) continue;
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

// Parses the headers of a part (up to the blank line) and announces the part.
bool BeginPart(MultipartParser& p, std::string_view headers) {
  std::string name, filename;
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (Lower(Trim(line.substr(0, colon))) == "content-disposition") {
      const std::string_view value = line.substr(colon + 1);
      name = ParamOf(value, "name");
      filename = ParamOf(value, "filename");
    }
  }
  return p.on_part(name, filename);
}

// One step on the pending bytes; false when it needs more of them.
bool Step(MultipartParser& p) {
  using S = MultipartParser::State;
  const std::string dash = "--" + p.boundary;
  switch (p.state) {
    case S::Start: {
      if (p.pending.size() < dash.size() + 2) return false;
      if (p.pending.compare(0, dash.size() + 2, dash + "\r\n") != 0) {
        p.state = S::Failed;
        return false;
      }
      p.pending.erase(0, dash.size() + 2);
      p.state = S::Headers;
      return true;
    }
    case S::Headers: {
      const std::size_t end = p.pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (p.pending.size() > kMaxPartHeaders) p.state = S::Failed;
        return false;
      }
      const bool ok = BeginPart(p, std::string_view(p.pending).substr(0, end + 2));
      p.pending.erase(0, end + 4);
      p.state = ok ? S::Data : S::Failed;
      return ok;
    }
    case S::Data: {
      const std::string delim = "\r\n" + dash;
      const std::size_t at = p.pending.find(delim);
      if (at == std::string::npos) {
        // Everything but what could be the start of a delimiter goes on now.
        const std::size_t keep = std::min(p.pending.size(), delim.size() - 1);
        const std::size_t give = p.pending.size() - keep;
        if (give > 0 && !p.on_data(p.pending.data(), give)) p.state = S::Failed;
        p.pending.erase(0, give);
        return false;
      }
      if (at > 0 && !p.on_data(p.pending.data(), at)) {
        p.state = S::Failed;
        return false;
      }
      p.pending.erase(0, at + delim.size());
      p.state = S::AfterDelimiter;
      return true;
    }
    case S::AfterDelimiter: {
      if (p.pending.size() < 2) return false;
      if (p.pending.compare(0, 2, "--") == 0) {
        p.state = S::Done;
      } else if (p.pending.compare(0, 2, "\r\n") == 0) {
        p.state = S::Headers;
      } else {
        p.state = S::Failed;
        return false;
      }
      p.pending.erase(0, 2);
      return true;
    }
    case S::Done:  // what follows the closing delimiter is ignored
      p.pending.clear();
      return false;
    case S::Failed:
      return false;
  }
  return false;
}

}  // namespace

std::string FormBoundary(std::string_view content_type) {
  if (!IsFormType(content_type)) return "";
  std::string b = ParamOf(content_type.substr(content_type.find(';') == std::string_view::npos
                                                  ? content_type.size()
                                                  : content_type.find(';') + 1),
                          "boundary");
  return b.size() > 200 ? "" : b;
}

bool IsFormType(std::string_view content_type) {
  return content_type.size() >= 19 && strncasecmp(content_type.data(), "multipart/form-data", 19) == 0;
}

bool FeedForm(MultipartParser& parser, const char* data, std::size_t n) {
  if (parser.boundary.empty()) parser.state = MultipartParser::State::Failed;
  if (parser.state == MultipartParser::State::Failed) return false;
  if (parser.state == MultipartParser::State::Done) return true;
  parser.pending.append(data, n);
  while (Step(parser)) {
  }
  return parser.state != MultipartParser::State::Failed;
}

bool FormComplete(const MultipartParser& parser) { return parser.state == MultipartParser::State::Done; }

}  // namespace ls
