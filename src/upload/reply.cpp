// The screening of refusal messages: which of them end the run, and with which status.
#include "exitcode/exitcode.h"
#include "upload/upload.h"

namespace upload {

int ScreenMessage(const std::string& message) {
  if (message.empty() || message == "success") return -1;
  auto& table = exitcode::MessageCode();
  auto it = table.find(message);
  if (it != table.end()) return it->second;
  if (message.find("overload daily") != std::string::npos) return exitcode::kUsageOrDailyQuota;
  if (message.find("upload overload") != std::string::npos) return exitcode::kUploadOverload;
  if (message.find("user expired") != std::string::npos) return exitcode::kUserExpired;
  return -1;
}

exitcode::Stop permissionCheck(const std::string& message) {
  int status = ScreenMessage(message);
  if (status < 0) return {};
  return exitcode::StopWith(status);
}

}  // namespace upload
