// Uploads, free of sockets: the directory an upload is received into, then the checks of the
// received form, the protection of its file in place and the task recorded.
#include "rules/upload.h"

#include <filesystem>
#include <system_error>

#include "rules/fields.h"
#include "rules/paths.h"
#include "store/datadir.h"
#include "store/zipedit.h"

namespace fs = std::filesystem;

namespace ls {

bool BeginUpload(Service& service, UploadSlot* slot, FormSink& form) {
  slot->id = NewTaskId();
  slot->dir = TaskDir(service.config.data_dir, slot->id);
  slot->accounts = AccountsNow(service);
  std::error_code ec;
  const fs::path upload = fs::path(slot->dir) / "upload";
  fs::create_directories(upload, ec);
  if (ec) {
    LogStorageError(service, "cannot make " + upload.string() + ": " + ErrnoText(ec.value()));
    fs::remove_all(slot->dir, ec);
    return false;
  }
  form.file_path = (upload / "input").string();
  form.accounts = slot->accounts.get();
  form.max_file_bytes = service.config.max_upload_bytes;
  return true;
}

Reply FinishUpload(Service& service, const UploadSlot& slot, FormSink& form, bool body_ok) {
  FormFinish(form);
  auto fail = [&](Reply r) {
    std::error_code ec;
    fs::remove_all(slot.dir, ec);
    return r;
  };
  if (!form.refusal.empty()) return fail(Refusal(form.refusal));
  if (!form.error.empty()) return fail(Refusal(form.error, form.error_status));
  // A body cut off inside the file is a failed file transfer; before it, a broken request.
  if (!body_ok) return fail(form.file_seen ? Refusal(kUploadFileFailed) : Refusal("malformed form body", 400));
  std::string missing =
      MissingField(form.fields, {"type", "lib", "akey", "timestamp", "sign", "shellVersion", "configID"});
  if (!missing.empty()) return fail(Refusal("missing field " + missing, 400));
  if (!IsCanonicalUnsigned(form.fields["timestamp"])) return fail(Refusal("timestamp is not a Unix time", 400));
  if (!IsCanonicalInteger(form.fields["configID"])) return fail(Refusal("configID is not an integer", 400));
  if (form.file_failed) LogStorageError(service, form.storage_error);
  if (!form.file_seen || form.file_failed) return fail(Refusal(kUploadFileFailed));

  const std::string& akey = form.fields["akey"];
  std::string refusal = CheckFileSign(*slot.accounts, akey, form.file_md5, form.fields["sign"]);
  if (!refusal.empty()) return fail(Refusal(refusal));
  const int64_t day = DayOf(service.now_ms());
  {
    std::lock_guard lock(service.mu);
    if (!TakeQuota(service.quota[akey], day, service.config.daily_quota)) return fail(Refusal(kDailyQuotaError));
  }

  Task task;
  task.id = slot.id;
  task.akey = akey;
  task.input_md5 = form.file_md5;
  task.shell_type = form.fields["type"];
  task.lib = form.fields["lib"];
  task.shell_version = form.fields["shellVersion"];
  task.config_id = form.fields["configID"];
  task.name = SafeFileName(form.file_name);
  fs::path result_dir = fs::path(slot.dir) / "result";
  task.result_path = (result_dir / task.name).string();
  // The upload becomes the result in place: a copy of a large file would cost a second pass.
  std::error_code ec;
  fs::create_directories(result_dir, ec);
  if (ec) {
    LogStorageError(service, "cannot make " + result_dir.string() + ": " + ErrnoText(ec.value()));
  } else {
    fs::rename(form.file_path, task.result_path, ec);
    if (ec) LogStorageError(service, "cannot rename " + form.file_path + ": " + ErrnoText(ec.value()));
  }
  WriteOutcome written;
  if (!ec) {
    written = ProtectInPlace(task.result_path, *form.md5, "assets/kelvane-protect-" + task.id + ".txt",
                             "protected by kelvane-localservice, task " + task.id + ", configuration " +
                                 task.config_id + "\n");
    if (!written.ok) LogStorageError(service, written.error);
  }
  task.result_md5 = written.md5;
  task.created_ms = service.now_ms();  // the task runs from when it exists
  // The record goes last: a directory without one is a partial upload, removed at the next start.
  if (written.ok) {
    std::string err;
    written.ok = WriteRecord((fs::path(slot.dir) / "record.json").string(), TaskRecord(task), &err);
    if (!written.ok) LogStorageError(service, err);
  }
  if (!written.ok) {
    std::lock_guard lock(service.mu);
    ReturnQuota(service.quota[akey], day);
    return fail(Refusal(kCreateJobFailed));
  }
  fs::remove(fs::path(slot.dir) / "upload", ec);
  {
    std::lock_guard lock(service.mu);
    service.tasks[task.id] = task;
  }
  return Success({{"taskId", task.id}});
}

}  // namespace ls
