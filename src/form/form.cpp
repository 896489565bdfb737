// The multipart form written into memory: the boundary, the file part's headers and the text parts.
#include "form/form.h"

#include <openssl/rand.h>

#include <random>

#include "utils/utils.h"

namespace form {

namespace {

/// Name and file name go inside double quotes, so quotes and backslashes get a backslash.
void AppendQuoted(std::string* out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

/// A file name as browsers send it: a line break would end the header line early, and servers
/// that do not undo backslash escapes read a quote as the end of the name, so CR, LF and `"`
/// are percent-encoded; a backslash keeps its backslash escape.
void AppendFileName(std::string* out, std::string_view s) {
  for (char c : s) {
    if (c == '\r') out->append("%0D");
    else if (c == '\n') out->append("%0A");
    else if (c == '"') out->append("%22");
    else if (c == '\\') out->append("\\\\");
    else out->push_back(c);
  }
}

std::string RandomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system generator is just as unpredictable; OpenSSL's only fails when unseeded.
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return utils::Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void StartPart(Writer& w) {
  w.buf.append(w.first ? "--" : "\r\n--");
  w.buf.append(w.boundary);
  w.buf.append("\r\n");
  w.first = false;
}

}  // namespace

Writer New(size_t reserve) {
  Writer w;
  w.boundary = RandomBoundary();
  w.buf.reserve(reserve);
  return w;
}

void CreateFormFile(Writer& w, std::string_view field, std::string_view filename) {
  StartPart(w);
  w.buf.append("Content-Disposition: form-data; name=\"");
  AppendQuoted(&w.buf, field);
  w.buf.append("\"; filename=\"");
  AppendFileName(&w.buf, filename);
  w.buf.append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
}

void WriteField(Writer& w, std::string_view name, std::string_view value) {
  StartPart(w);
  w.buf.append("Content-Disposition: form-data; name=\"");
  AppendQuoted(&w.buf, name);
  w.buf.append("\"\r\n\r\n");
  w.buf.append(value);
}

void Close(Writer& w) {
  w.buf.append("\r\n--");
  w.buf.append(w.boundary);
  w.buf.append("--\r\n");
}

std::string ContentType(const Writer& w) { return "multipart/form-data; boundary=" + w.boundary; }

}  // namespace form
