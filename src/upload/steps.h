// Inside the upload module: what one attempt and the retry policy share, and the verbose
// progress of an attempt.
#pragma once

#include <memory>
#include <string>

#include "options/options.h"
#include "progress/progress.h"
#include "upload/upload.h"
#include "utils/fd.h"

namespace upload {

/// The verbose bar of one attempt: the bar, the form bytes read so far, the file's size.
struct UploadBar {
  progress::Bar bar;
  int64_t total = 0;
  int64_t size = 0;
  bool stdout_is_output = false;
};

/// A bar over the file part of `reader`'s form, fed by its reads and rewinds; `stdout_is_output`
/// when standard output is the output file, which must hold the file's bytes alone.
std::unique_ptr<UploadBar> Watch(ProgressReader& reader, bool stdout_is_output);

/// The file signature of `md5`; false after the lines that say why it failed.
bool MakeSign(const options::Options& E, const std::string& md5, std::string* sign);
/// The debug line that shows what is uploaded, once the signature is known.
void ShowUpload(const options::Options& E, const std::string& file_sign);
/// The input could not be read for its digest: the usual line, then the path and the reason.
void Unreadable(const options::Options& E, const std::string& why);
/// The input is no longer the file digested, found before the attempt sent any of it: the line
/// says what changed.
Attempt Changed(const options::Options& E, const std::string& what);

}  // namespace upload
