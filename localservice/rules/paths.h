// Task IDs, stored file names and the download paths the service answers.
#pragma once

#include <string>
#include <string_view>

namespace ls {

/// A fresh random task ID: exactly 24 lower-case hex digits.
std::string NewTaskId();

/// True when `id` has exactly the form NewTaskId makes.
bool IsTaskId(std::string_view id);

/// A fresh random key text: 32 lower-case hex digits.
std::string NewKeyText();

/// A file name safe to store and serve: the last element of `filename` (after "/" or "\"), with
/// every byte outside [A-Za-z0-9._-] replaced by "_"; "file" when nothing usable remains.
std::string SafeFileName(std::string_view filename);

/// True when `name` is a name SafeFileName can give (so it cannot climb out of a directory).
bool IsSafeFileName(std::string_view name);

/// Which stored file a download path names.
enum class FileKind { Result, Mirror, Key };

/// A download request, split.
struct FileRef {
  FileKind kind = FileKind::Result;
  std::string id;    ///< task ID, checked by IsTaskId
  std::string name;  ///< file name, checked by IsSafeFileName
};

/// Splits a decoded request path of the form "/files/<id>/<name>", "/mirror/<id>/<name>" or
/// "/keys/<id>/key.zip", optionally behind `prefix` (ignored when empty). False for anything else:
/// other shapes, extra or empty elements, "." or "..", bytes outside the safe name set (so also
/// percent escapes that survived decoding), IDs of another form.
bool ParseFilePath(std::string_view path, std::string_view prefix, FileRef* out);

}  // namespace ls
