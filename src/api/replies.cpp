// The service's replies: their decoding and the typed records read from them.
#include "api/api.h"
#include "jsonutil/jsonutil.h"

namespace api {

namespace {

// Parses a reply envelope into `doc` and reads the members every envelope has into `out` (a
// PackResponse or an ApkServerResponse), in that order; false with `err`.
template <class Reply>
bool DecodeEnvelope(std::string_view body, jsonutil::Json* doc, Reply* out, std::string* err) {
  return jsonutil::ParseObject(body, doc, err) && jsonutil::GetBool(*doc, "success", &out->Success, err) &&
         jsonutil::GetInt(*doc, "stime", &out->Stime, err) && jsonutil::GetString(*doc, "rid", &out->Rid, err) &&
         jsonutil::GetString(*doc, "message", &out->Message, err);
}

// The envelope's "data" member: nullptr when absent or null; false with `err` naming `type`
// when it is there but not an object.
bool DataObject(const jsonutil::Json& doc, const char* type, const jsonutil::Json** data, std::string* err) {
  *data = jsonutil::Find(doc, "data");
  if (!*data || (*data)->is_null()) {
    *data = nullptr;
    return true;
  }
  if (!(*data)->is_object()) {
    *err = "json: cannot unmarshal " + std::string((*data)->type_name()) + " into field data of type " + type;
    return false;
  }
  return true;
}

// The text of the "data" map member `key`; empty when absent.
std::string Member(const ApkServerResponse& reply, const std::string& key) {
  auto it = reply.Data.find(key);
  return it == reply.Data.end() ? "" : it->second;
}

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
  if (!DecodeEnvelope(body, &doc, out, err) || !DataObject(doc, "PackData", &data, err))
    return false;
  return !data || DecodePackData(*data, &out->Data, err);
}

bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err) {
  jsonutil::Json doc;
  *out = ApkServerResponse{};
  const jsonutil::Json* data;
  if (!DecodeEnvelope(body, &doc, out, err) || !jsonutil::GetInt(doc, "code", &out->Code, err) ||
      !DataObject(doc, "map", &data, err))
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

std::string TaskIdOf(const ApkServerResponse& reply) { return Member(reply, "taskId"); }

KeyPackageData KeyPackageOf(const ApkServerResponse& reply) {
  return {Member(reply, "taskId"), Member(reply, "key"), Member(reply, "path"), Member(reply, "md5")};
}

std::string_view NoticeOf(const PackData& d) {
  if (d.Message == "post success") return "Check apk files success and waiting for protection task to complete";
  return {};
}

}  // namespace api
