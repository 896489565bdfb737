// Uploads, free of sockets: the directory an upload is received into, then the checks of the
// received form, the protection of its file in place and the task recorded.
#pragma once

#include <memory>
#include <string>

#include "rules/formsink.h"
#include "rules/service.h"

namespace ls {

/// Where an upload in progress keeps its files.
struct UploadSlot {
  std::string id;   ///< the task ID it will get
  std::string dir;  ///< its directory under the data directory
  std::shared_ptr<const Accounts> accounts;  ///< the accounts the upload is checked against
};

/// Makes a task ID and directory for an upload and points `form` at its input file, with the
/// account check and the size limit; false when the directory cannot be made.
bool BeginUpload(Service& service, UploadSlot* slot, FormSink& form);

/// Checks a received upload, protects the file and records the task; `body_ok` false when the body
/// could not be read to its end. Removes the slot's directory when no task is made.
Reply FinishUpload(Service& service, const UploadSlot& slot, FormSink& form, bool body_ok);

}  // namespace ls
