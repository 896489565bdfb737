// The service's replies and their decoding.
#include "api/api.h"
#include "jsonutil/jsonutil.h"

namespace api {

namespace {

// Reads a task report from a decoded "data" member.
bool DecodePackData(const jsonutil::Json& obj, PackData* d, std::string* err) {
  // The chain stops at the first member of a wrong type, which sets `err`; members read before it
  // stay in `d`, so its content counts only on true.
  return jsonutil::GetString(obj, "task_id", &d->TaskID, err) && jsonutil::GetInt(obj, "status", &d->Status, err) &&
         jsonutil::GetString(obj, "url", &d->URL, err) && jsonutil::GetString(obj, "message", &d->Message, err) &&
         jsonutil::GetString(obj, "host", &d->Host, err) &&
         jsonutil::GetString(obj, "backup_url", &d->BackupURL, err) && jsonutil::GetString(obj, "md5", &d->MD5, err);
}

}  // namespace

// Values go in unquoted, so a message with spaces cannot be split back into fields reliably.
std::string ToText(const PackData& d) {
  return "{TaskID:" + d.TaskID + " Status:" + std::to_string(d.Status) + " URL:" + d.URL + " Message:" + d.Message +
         " Host:" + d.Host + " BackupURL:" + d.BackupURL + " MD5:" + d.MD5 + "}";
}

bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = PackResponse{};
  const jsonutil::Json* data;
  if (!jsonutil::DecodeEnvelope(body, &doc, out, err) || !jsonutil::DataObject(doc, "PackData", &data, err))
    return false;
  // A reply without a report is still valid and leaves Data at its defaults.
  return !data || DecodePackData(*data, &out->Data, err);
}

bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = ApkServerResponse{};
  const jsonutil::Json* data;
  if (!jsonutil::DecodeEnvelope(body, &doc, out, err) || !jsonutil::GetInt(doc, "code", &out->Code, err) ||
      !jsonutil::DataObject(doc, "map", &data, err))
    return false;
  if (!data) return true;
  // Keys are taken exactly as sent, unlike the envelope's names: "taskid" does not become
  // "taskId".
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (it->is_null()) {
      // Null is kept as an empty entry, so the key still counts as present.
      out->Data[it.key()] = "";
    } else if (it->is_string()) {
      out->Data[it.key()] = it->get<std::string>();
    } else {
      *err = "json: cannot unmarshal " + std::string(it->type_name()) + " into data value of type string";
      // Entries stored before the bad one remain in `out`; callers must go by the result.
      return false;
    }
  }
  return true;
}

}  // namespace api
