// A multipart/form-data body written into memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace form {

/// A form under construction: its boundary and the bytes written so far.
struct Writer {
  std::string boundary;  ///< 60 random hex digits, fresh for each form
  std::string buf;       ///< the body so far
  bool first = true;     ///< no part written yet
};

/// A new form with a fresh random boundary; `reserve` bytes are set aside in the buffer.
Writer New(size_t reserve = 0);
/// Starts a file part: disposition with `field` and `filename`, type application/octet-stream.
/// The caller then appends the file content to `w.buf`.
void CreateFormFile(Writer& w, std::string_view field, std::string_view filename);
/// Writes a text part with only its disposition header.
void WriteField(Writer& w, std::string_view name, std::string_view value);
/// Appends the closing boundary.
void Close(Writer& w);
/// "multipart/form-data; boundary=" and the boundary.
std::string ContentType(const Writer& w);

}  // namespace form
