// The multipart form writer: a form of arbitrary text and file parts must read back, through a
// strict reader written here, to exactly the parts that were written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace {

struct Part {
  bool file = false;
  std::string name, filename, content;
};

// Reads a quoted string with backslash escapes starting at s[*i] (the opening quote).
bool ReadQuoted(std::string_view s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  out->clear();
  for (size_t k = *i + 1; k < s.size(); ++k) {
    if (s[k] == '\\') {
      if (++k == s.size()) return false;
      out->push_back(s[k]);
    } else if (s[k] == '"') {
      *i = k + 1;
      return true;
    } else {
      out->push_back(s[k]);
    }
  }
  return false;
}

// Parses one part's header block: a form-data disposition with a name, for file parts also a
// file name and the octet-stream content type; nothing else.
bool ParseHeaders(std::string_view block, Part* p) {
  bool seen_disposition = false, seen_type = false;
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    const std::string_view kDisp = "Content-Disposition: form-data; name=";
    const std::string_view kType = "Content-Type: application/octet-stream";
    if (line.substr(0, kDisp.size()) == kDisp) {
      if (seen_disposition) return false;
      seen_disposition = true;
      size_t i = kDisp.size();
      if (!ReadQuoted(line, &i, &p->name)) return false;
      const std::string_view kFile = "; filename=";
      if (i < line.size()) {
        if (line.substr(i, kFile.size()) != kFile) return false;
        i += kFile.size();
        if (!ReadQuoted(line, &i, &p->filename)) return false;
        p->file = true;
      }
      if (i != line.size()) return false;
    } else if (line == kType) {
      if (seen_type) return false;
      seen_type = true;
    } else {
      return false;
    }
  }
  return seen_disposition && seen_type == p->file;
}

// Splits a whole body by `boundary` and parses every part; false on any deviation.
bool ParseForm(std::string_view body, const std::string& boundary, std::vector<Part>* parts) {
  const std::string first = "--" + boundary + "\r\n";
  const std::string delim = "\r\n--" + boundary;
  if (body.substr(0, first.size()) != first) return false;
  size_t pos = first.size();
  for (;;) {
    size_t hdr_end = body.find("\r\n\r\n", pos);
    if (hdr_end == std::string_view::npos) return false;
    Part p;
    if (!ParseHeaders(body.substr(pos, hdr_end - pos), &p)) return false;
    size_t content_start = hdr_end + 4;
    size_t next = body.find(delim, content_start);
    if (next == std::string_view::npos) return false;
    p.content = std::string(body.substr(content_start, next - content_start));
    parts->push_back(p);
    pos = next + delim.size();
    if (body.substr(pos) == "--\r\n") return true;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
  }
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A file name as the writer sends it: CR, LF and the double quote percent-encoded.
std::string SentFileName(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else if (c == '"') out += "%22";
    else out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Part> want;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t k = 0; k < count && in.remaining_bytes() > 0; ++k) {
    Part p;
    p.file = in.ConsumeBool();
    p.name = in.ConsumeRandomLengthString(64);
    if (p.file) p.filename = in.ConsumeRandomLengthString(64);
    p.content = in.ConsumeRandomLengthString(1024);
    want.push_back(p);
  }

  form::Writer w = form::New(in.ConsumeIntegralInRange<size_t>(0, 4096));
  Check(w.boundary.size() == 60 && w.boundary.find_first_not_of("0123456789abcdef") == std::string::npos,
        "boundary is not 60 hex digits");
  Check(form::ContentType(w) == "multipart/form-data; boundary=" + w.boundary, "content type");
  for (const Part& p : want) {
    if (p.file) {
      form::CreateFormFile(w, p.name, p.filename);
      w.buf += p.content;
    } else {
      form::WriteField(w, p.name, p.content);
    }
  }
  form::Close(w);

  // A header value cannot hold a line break, so part names with one cannot come back; the writer
  // only has to survive them. (The program's own part names are fixed words.) File names come
  // back with their line breaks and quotes percent-encoded.
  for (const Part& p : want)
    if (HasLineBreak(p.name)) return 0;
  // An empty form has no part to read; the writer gives only the closing boundary.
  if (want.empty()) {
    Check(w.buf == "\r\n--" + w.boundary + "--\r\n", "empty form");
    return 0;
  }

  std::vector<Part> got;
  Check(ParseForm(w.buf, w.boundary, &got), "form does not parse");
  Check(got.size() == want.size(), "part count differs");
  for (size_t k = 0; k < want.size(); ++k) {
    Check(got[k].file == want[k].file, "part kind differs");
    Check(got[k].name == want[k].name, "part name differs");
    Check(got[k].filename == SentFileName(want[k].filename), "file name differs");
    Check(got[k].content == want[k].content, "part content differs");
  }
  return 0;
}
