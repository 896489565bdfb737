#include "service.h"

#include "utils/utils.h"

namespace e2e {

void Reply(httplib::Response& res, const std::string& json, int code) {
  res.status = code;
  res.set_content(json, "application/json");
}

void PostRaw(Server& s, const std::string& path, std::vector<Received>* got,
             std::function<void(const httplib::Request&, httplib::Response&)> reply) {
  s.svr.Post(path, [&s, got, reply](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    Received r;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            r.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            r.parts.back().value.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    {
      std::lock_guard<std::mutex> lock(s.mu);
      got->push_back(std::move(r));
    }
    reply(req, res);
  });
}

std::string Header(const Seen& s, const std::string& name) {
  for (auto& h : s.headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

std::string Complete(const std::string& task, const std::string& host, const std::string& url, const std::string& md5,
                     const std::string& backup) {
  std::string json = R"({"success":true,"data":{"task_id":")" + task + R"(","status":100,"message":"success","url":")" +
                     url + R"(","md5":")" + md5 + "\"";
  if (!host.empty()) json += R"(,"host":")" + host + "\"";
  if (!backup.empty()) json += R"(,"backup_url":")" + backup + "\"";
  return json + "}}";
}

std::string Running(const std::string& task, const std::string& message) {
  return R"({"success":true,"data":{"task_id":")" + task + R"(","status":0,"message":")" + message + "\"}}";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace e2e
