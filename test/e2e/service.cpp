#include "service.h"

#include "utils/utils.h"

namespace e2e {

void Reply(httplib::Response& res, const std::string& json, int code) {
  res.status = code;
  res.set_content(json, "application/json");
}

void PostRaw(Server& s, const std::string& path, std::vector<std::string>* bodies,
             std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)> reply) {
  s.svr.Post(path, [&s, bodies, reply](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    {
      std::lock_guard<std::mutex> lock(s.mu);
      bodies->push_back(body);
    }
    reply(req, res, body);
  });
}

std::vector<Part> ParseForm(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string delim = "--" + content_type.substr(b + 9);
  size_t pos = body.find(delim);
  if (pos != 0) return {};
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing boundary
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    Part p;
    p.headers = body.substr(pos, head_end - pos);
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return {};
    p.value = body.substr(head_end + 4, next - head_end - 4);
    auto field = [&](const std::string& key) {
      auto k = p.headers.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      auto e = p.headers.find('"', k + key.size() + 2);
      return p.headers.substr(k + key.size() + 2, e - k - key.size() - 2);
    };
    p.name = field("name");
    p.filename = field("filename");
    auto ct = p.headers.find("Content-Type: ");
    if (ct != std::string::npos) p.content_type = p.headers.substr(ct + 14, p.headers.find("\r\n", ct) - ct - 14);
    parts.push_back(p);
    pos = next + 2;
  }
  return parts;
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

std::string Abs(const std::string& path) { return utils::AbsPath(path); }

}  // namespace e2e
