// A multipart/form-data body: written into memory, or streamed with its file part read from an
// open file as the bytes are asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/utils.h"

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

/// Why a read of a stream failed.
enum class Fault {
  kNone,     ///< no read failed
  kRead,     ///< the file could not be read
  kChanged,  ///< the file is no longer the size it had when the stream started, or was written to
  kDigest,   ///< the file's digest, or the text made from it, could not be made
};

/// Makes the form's text after the file from the file's digest (32 lower-case hex digits):
/// the parts that carry a signature of the file; false with `err`.
using Sealer = std::function<bool(const std::string& md5, std::string* tail, std::string* err)>;

/// The digest of a streamed file while it is made (on a thread of its own: hasher.h).
struct Hasher;
/// Stops a digest's thread and frees it with the stream.
struct HasherFree {
  void operator()(Hasher* h) const;
};

/// A form sent while it is read: the text around the file part in memory, the file's content
/// read from an open file straight into the reader's buffer, by offset, so it can start over.
struct Stream {
  std::string head;  ///< the form before the file's content: first boundary and the file part's headers
  int fd = -1;       ///< the open file; the caller owns and closes it
  int64_t size = 0;  ///< the file's size when opened: reading any other length fails the stream
  utils::FileDigest stamp;  ///< the file's identity and change stamps when the stream started
  std::string tail;  ///< the form after the file's content: the text parts and the closing boundary
  int64_t pos = 0;   ///< offset in the whole form of the next byte to hand out
  Fault fault = Fault::kNone;  ///< why the latest read failed

  // A stream that digests its file as it is read (SealWithDigest) and only then has a tail.
  Sealer seal;                                        ///< makes the tail once the digest is known
  std::unique_ptr<Hasher, HasherFree> digest;        ///< the digest while it is made
  int64_t hashed = 0;                                 ///< file bytes in the digest so far
  std::string md5;                                    ///< the file's digest once the whole file was read
  std::string signed_md5;  ///< when set: the digest the tail signs; file bytes sent with another fail the stream
};

/// A stream over the open file `fd`: `w` holds the form up to the file part's headers (it is
/// taken as the head and emptied, ready for the parts after the file). False with `err` when the
/// file's size cannot be read.
bool StartStream(Writer& w, int fd, Stream* s, std::string* err);
/// Ends the stream's form with what `w` holds (the parts after the file and the closing boundary).
void EndStream(Writer& w, Stream* s);
/// Instead of EndStream: the file's digest is made from the bytes as they are handed out, and
/// once the whole file went through, `seal` makes the tail from it. So the file is read once for
/// both. With `signed_md5` (the digest made before, that the tail signs), the bytes handed out
/// must have that digest: otherwise the stream fails as changed, before any byte of the tail.
/// False with `err` when no digest can be started.
bool SealWithDigest(Stream* s, Sealer seal, std::string* err, std::string signed_md5 = "");
/// The length of the whole form; for a stream that is sealed with its digest, known once the
/// file was read (until then the tail counts as empty).
int64_t Length(const Stream& s);
/// Fills `buf` with up to `size` next bytes of the form, the file's read straight into it; the
/// count in *n, 0 at the end. False with `err` and `s.fault` on a read error, when the file is no
/// longer the size it had when the stream started (nothing of a shorter or longer file passes as
/// the file), when its last byte was read and it yields more bytes after it, or its change stamps
/// moved since the start (it was written meanwhile), or the bytes sent differ from the digest the
/// tail signs; or when the digest or the tail made from it fails.
bool Read(Stream& s, char* buf, size_t size, size_t* n, std::string* err);
/// Moves the stream to `offset` in the form, so that sending can start over; false when out of
/// range, or past file bytes not yet digested (they would be left out of the digest).
bool Seek(Stream& s, int64_t offset);

}  // namespace form
