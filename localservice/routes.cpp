// The routes of kelvane-localservice, one function each: the body read as the endpoint needs it,
// the request rules of service.h applied, and their reply sent.
#include "routes.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "connections.h"
#include "download.h"
#include "httpio.h"
#include "requestlog.h"
#include "upload.h"

namespace ls {
namespace {

// Bodies of JSON requests are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxJsonBody = 1 << 20;

// Room for the form's text fields and boundaries beside the file in a declared length.
constexpr uint64_t kFormOverhead = 1 << 20;

// The address a request came to, as the start of addresses given back to its client: for a
// service that listens on every interface, the configured one names no host a client can reach.
std::string AddressOf(const Service& service, const httplib::Request& req) {
  const std::string scheme = service.config.base_url.rfind("https://", 0) == 0 ? "https" : "http";
  const std::string host =
      req.local_addr.find(':') != std::string::npos ? "[" + req.local_addr + "]" : req.local_addr;
  return scheme + "://" + host + ":" + std::to_string(req.local_port);
}

void AnswerCached(Service& service, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) {
    Drain(req, reader);
    Send(res, Refusal("request body is not a JSON object", 400));
    return;
  }
  std::string body;
  bool too_long = false;
  ReadBody(reader, [&](const char* data, std::size_t n) {
    if (body.size() + n > kMaxJsonBody) too_long = true;
    if (!too_long) body.append(data, n);
    return true;
  });
  Send(res, too_long ? Refusal("request body too long", 400) : CachedLookup(service, body));
}

// Whether the request's body is a multipart form; otherwise its body is dropped and the reply is a
// refusal.
bool IsForm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) return true;
  Drain(req, reader);
  Send(res, Refusal("multipart form expected", 400));
  return false;
}

void AnswerGenKey(Service& service, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (!IsForm(req, res, reader)) return;
  FormSink form;
  bool ok = ReadForm(reader, form);
  Send(res, GenKey(service, form, ok));
}

void AnswerUpload(Service& service, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (!IsForm(req, res, reader)) return;
  FormSink form;
  UploadSlot slot;
  if (!BeginUpload(service, &slot, form)) {
    Drain(req, reader);
    Send(res, Refusal(kCreateJobFailed));
    return;
  }
  // A declared length far past the limit is refused before anything is stored.
  const uint64_t cap = service.config.max_upload_bytes;
  if (cap > 0 && req.get_header_value<uint64_t>("Content-Length") > cap + kFormOverhead) {
    form.refusal = kUploadFileFailed;
  }
  bool ok = ReadForm(reader, form);
  Reply reply = FinishUpload(service, slot, form, ok);
  if (reply.body.value("success", false)) {
    SetRequestNote(" task " + slot.id + " configuration " + Printable(form.fields["configID"]));
  }
  if (!ok) {
    // The rest of the body is still on its way: the connection cannot serve another request.
    CloseAfterReply();
    res.set_header("Connection", "close");
  }
  Send(res, reply);
}

// For monitoring: counts only, nothing about accounts or tasks beyond how many there are.
void AnswerHealth(Service& service, httplib::Response& res) {
  const Health h = HealthNow(service);
  res.set_content(nlohmann::json({{"status", "ok"}, {"tasks", h.tasks}, {"keyPackages", h.keys},
                                  {"accounts", h.accounts}})
                          .dump() +
                      "\n",
                  "application/json");
}

// Everything else that is fetched must be a stored file.
void AnswerDownload(Service& service, const httplib::Request& req, httplib::Response& res) {
  ServedFile file;
  if (!ResolveDownload(service, req.path, &file)) {
    Send(res, Refusal("not found", 404));
    return;
  }
  ServeFile(file, req, res);
}

}  // namespace

void InstallEndpoints(httplib::Server& server, Service& service, bool address_from_request) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using BodyReader = const httplib::ContentReader&;
  server.Post("/api/v5/apk/cached",
              [&service](Req req, Res res, BodyReader reader) { AnswerCached(service, req, res, reader); });
  server.Post("/api/v5/apk/genkey",
              [&service](Req req, Res res, BodyReader reader) { AnswerGenKey(service, req, res, reader); });
  server.Post("/api/v5/apk",
              [&service](Req req, Res res, BodyReader reader) { AnswerUpload(service, req, res, reader); });
  server.Get("/api/v5/apk/status", [&service, address_from_request](Req req, Res res) {
    Send(res, TaskStatus(service, req.params, address_from_request ? AddressOf(service, req) : ""));
  });
  server.Get("/healthz", [&service](Req, Res res) { AnswerHealth(service, res); });
  // A body sent anywhere else is read and dropped, never gathered in memory.
  server.Post(".*", [](Req req, Res res, BodyReader reader) {
    Drain(req, reader);
    Send(res, Refusal("not found", 404));
  });
  server.Get(".*", [&service](Req req, Res res) { AnswerDownload(service, req, res); });
}

}  // namespace ls
