// A multipart/form-data body: written into memory, or streamed with its file part read from an
// open file as the bytes are asked for.
#pragma once

#include <cstddef>
#include <cstdint>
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
/// CR, LF and `"` in the file name go out as %0D, %0A and %22, as browsers send them.
/// The caller then appends the file content to `w.buf`.
void CreateFormFile(Writer& w, std::string_view field, std::string_view filename);
/// Writes a text part with only its disposition header.
void WriteField(Writer& w, std::string_view name, std::string_view value);
/// Appends the closing boundary.
void Close(Writer& w);
/// "multipart/form-data; boundary=" and the boundary.
std::string ContentType(const Writer& w);

/// A form sent while it is read: the text around the file part in memory, the file's content
/// read from an open file straight into the reader's buffer, by offset, so it can start over.
struct Stream {
  std::string head;  ///< the form before the file's content: first boundary and the file part's headers
  int fd = -1;       ///< the open file; the caller owns and closes it
  int64_t size = 0;  ///< the file's size when opened: reading any other length fails the stream
  std::string tail;  ///< the form after the file's content: the text parts and the closing boundary
  int64_t pos = 0;   ///< offset in the whole form of the next byte to hand out
};

/// A stream over the open file `fd`: `w` holds the form up to the file part's headers (it is
/// taken as the head and emptied, ready for the parts after the file). False with `err` when the
/// file's size cannot be read.
bool StartStream(Writer& w, int fd, Stream* s, std::string* err);
/// Ends the stream's form with what `w` holds (the parts after the file and the closing boundary).
void EndStream(Writer& w, Stream* s);
/// The length of the whole form.
int64_t Length(const Stream& s);
/// Fills `buf` with up to `size` next bytes of the form, the file's read straight into it; the
/// count in *n, 0 at the end. False with `err` on a read error or when the file is no longer the
/// size it had when the stream started (nothing of a shorter or longer file passes as the file).
bool Read(Stream& s, char* buf, size_t size, size_t* n, std::string* err);
/// Moves the stream to `offset` in the form, so that sending can start over; false when out of range.
bool Seek(Stream& s, int64_t offset);

}  // namespace form
