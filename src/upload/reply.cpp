// The reading of the service's replies to an upload or key package request, and the screening
// of refusal messages.
#include "exitcode/exitcode.h"
#include "jsonutil/jsonutil.h"
#include "upload/upload.h"

namespace upload {

bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = ApkServerResponse{};
  const jsonutil::Json* data;
  if (!jsonutil::DecodeEnvelope(body, &doc, out, err) || !jsonutil::GetInt(doc, "code", &out->Code, err) ||
      !jsonutil::DataObject(doc, "map", &data, err))
    return false;
  if (!data) return true;
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (it->is_null()) {
      out->Data[it.key()] = "";
    } else if (it->is_string()) {
      out->Data[it.key()] = it->get<std::string>();
    } else {
      *err = "json: cannot unmarshal " + std::string(it->type_name()) + " into data value of type string";
      return false;
    }
  }
  return true;
}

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

void permissionCheck(const std::string& message) {
  int status = ScreenMessage(message);
  if (status >= 0) exitcode::Exit(status);
}

}  // namespace upload
