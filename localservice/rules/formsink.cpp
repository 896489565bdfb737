// An upload's multipart form as it arrives: text fields kept within their limits, the file part
// handed to the background writer, and the refusals that stop storing it.
#include "rules/formsink.h"

#include <cerrno>

#include "store/datadir.h"

namespace ls {
namespace {

// Stops storing the upload: the file part is closed and removed, later bytes are dropped.
void Refuse(FormSink& form, const std::string& message) {
  if (form.refusal.empty()) form.refusal = message;
  if (form.writer) FinishWriter(*form.writer);
  form.writer.reset();
  form.file.reset();
  if (!form.file_path.empty()) std::remove(form.file_path.c_str());
}

// A text field has ended: an access key that is no account needs nothing more of the upload.
void EndTextField(FormSink& form) {
  if (form.current == "akey" && form.accounts && form.error.empty() && !form.accounts->count(form.fields["akey"])) {
    Refuse(form, kUserStatusError);
  }
}

void EndFilePart(FormSink& form) {
  if (!form.in_file) return;
  form.in_file = false;
  if (form.writer && !FinishWriter(*form.writer)) {
    form.file_failed = true;
    form.storage_error = "cannot write " + form.file_path + ": " + ErrnoText(form.writer->error);
  }
  form.writer.reset();
  if (form.file) {
    FILE* f = form.file.release();
    if (std::fclose(f) != 0 && !form.file_failed) {
      form.file_failed = true;
      form.storage_error = "cannot write " + form.file_path + ": " + ErrnoText(errno);
    }
  }
  form.file_md5 = form.md5->running.Clone()->Hex();  // the running state is still needed to protect
}

}  // namespace

bool FormPartHeader(FormSink& form, const std::string& name, const std::string& filename) {
  EndFilePart(form);
  EndTextField(form);
  form.current.clear();
  if (++form.parts > kMaxFormParts) {
    if (form.error.empty()) form.error = "more than " + std::to_string(kMaxFormParts) + " form parts";
    form.error_status = 400;
    return false;
  }
  if (!form.error.empty()) return true;
  if (name == "file" && !form.file_path.empty()) {
    if (form.file_seen) {
      form.error = "duplicate field file";
      return true;
    }
    form.file_seen = true;
    form.in_file = true;
    form.file_name = filename;
    form.md5 = std::make_unique<PrefixMd5>();
    if (!form.refusal.empty()) return true;  // already refused: the part is read and dropped
    form.file.reset(std::fopen(form.file_path.c_str(), "wb"));
    if (form.file) {
      form.writer = std::make_unique<BackgroundWriter>();
      StartWriter(*form.writer, form.file.get(), form.md5.get());
    } else {
      form.file_failed = true;
      form.storage_error = "cannot create " + form.file_path + ": " + ErrnoText(errno);
    }
    return true;
  }
  if (form.fields.count(name)) {
    form.error = "duplicate field " + name;
    return true;
  }
  form.fields[name];
  form.current = name;
  return true;
}

bool FormPartData(FormSink& form, const char* data, std::size_t n) {
  if (form.in_file) {
    if (!form.refusal.empty()) return true;
    form.file_size += n;
    if (form.max_file_bytes > 0 && form.file_size > form.max_file_bytes) {
      Refuse(form, kUploadFileFailed);
      return true;
    }
    if (form.writer) WriterAdd(*form.writer, data, n);
    return true;
  }
  if (form.current.empty() || !form.error.empty()) return true;
  std::string& value = form.fields[form.current];
  if (value.size() + n > kMaxFieldBytes) {
    form.error = "field " + form.current + " is too long";
    return true;
  }
  if ((form.field_bytes += n) > kMaxFieldsBytes) {
    form.error = "the form's text fields are too long";
    form.error_status = 413;
    return true;
  }
  value.append(data, n);
  return true;
}

void FormFinish(FormSink& form) {
  EndFilePart(form);
  EndTextField(form);
  form.current.clear();
}

}  // namespace ls
