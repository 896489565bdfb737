// The routes of kelvane-localservice, one function each: the body taken as the endpoint needs it,
// within the endpoint's limit, the request rules of service.h applied and their reply made.
#include "rules/routes.h"

#include <cstdint>
#include <memory>
#include <string>

#include "http/multipart.h"
#include "http/screen.h"
#include "requestlog.h"
#include "rules/download.h"
#include "rules/formsink.h"
#include "rules/upload.h"

namespace ls {
namespace {

// Bodies of JSON requests are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxJsonBody = 1 << 20;

// Room for the form's text fields and boundaries beside the file in a declared length.
constexpr uint64_t kFormOverhead = 1 << 20;

// An upload refused while it arrives is read on without being stored, so that the client, which
// is still sending, gets the reply; past this many more bytes the connection is closed instead.
constexpr uint64_t kMaxDrain = 64ull << 20;

Exchange Now(const Reply& reply) { return {JsonResponse(reply), {}, {}}; }

// The address a request came to, as the start of addresses given back to its client: for a
// service that listens on every interface, the configured one names no host a client can reach.
std::string AddressOf(const Service& service, const Request& req) {
  const std::string scheme = service.config.base_url.rfind("https://", 0) == 0 ? "https" : "http";
  const std::string host = req.local_addr.find(':') != std::string::npos ? "[" + req.local_addr + "]" : req.local_addr;
  return scheme + "://" + host + ":" + std::to_string(req.local_port);
}

Exchange Cached(Service& service, const Request& req) {
  if (IsFormType(HeaderOf(req, "Content-Type"))) return Now(Refusal("request body is not a JSON object", 400));
  if (DeclaredLength(req) > kMaxJsonBody) return Now(Refusal("request body too long", 400));
  struct Body {
    std::string text;
    bool too_long = false;
  };
  auto body = std::make_shared<Body>();
  Exchange ex;
  ex.take = [body](const char* data, std::size_t n) {
    body->too_long = body->text.size() + n > kMaxJsonBody;
    if (!body->too_long) body->text.append(data, n);
    return !body->too_long;
  };
  ex.finish = [&service, body](bool ok) {
    if (ok) return JsonResponse(CachedLookup(service, body->text));
    return JsonResponse(Refusal(body->too_long ? "request body too long" : "malformed request body", 400));
  };
  return ex;
}

// A form being received: the sink for its parts and the parser feeding it.
struct FormIntake {
  FormSink form;
  MultipartParser parser;
  uint64_t drained = 0;
};

std::shared_ptr<FormIntake> NewIntake(const Request& req) {
  auto in = std::make_shared<FormIntake>();
  in->parser.boundary = FormBoundary(HeaderOf(req, "Content-Type"));
  FormIntake* raw = in.get();
  in->parser.on_part = [raw](const std::string& name, const std::string& filename) {
    return FormPartHeader(raw->form, name, filename);
  };
  in->parser.on_data = [raw](const char* data, std::size_t n) { return FormPartData(raw->form, data, n); };
  return in;
}

// Takes a piece of a form; false when the rest is not worth reading.
bool TakeForm(FormIntake& in, const char* data, std::size_t n) {
  if (!in.form.refusal.empty() && (in.drained += n) > kMaxDrain) return false;
  return FeedForm(in.parser, data, n);
}

Exchange GenKeyRequest(Service& service, const Request& req) {
  if (!IsFormType(HeaderOf(req, "Content-Type"))) return Now(Refusal("multipart form expected", 400));
  auto in = NewIntake(req);
  Exchange ex;
  ex.take = [in](const char* data, std::size_t n) { return TakeForm(*in, data, n); };
  ex.finish = [&service, in](bool ok) {
    ok = ok && FormComplete(in->parser);
    Response res = JsonResponse(GenKey(service, in->form, ok));
    res.close = !ok;
    return res;
  };
  return ex;
}

Exchange Upload(Service& service, const Request& req) {
  if (!IsFormType(HeaderOf(req, "Content-Type"))) return Now(Refusal("multipart form expected", 400));
  auto in = NewIntake(req);
  auto slot = std::make_shared<UploadSlot>();
  if (!BeginUpload(service, slot.get(), in->form)) return Now(Refusal(kCreateJobFailed));
  // A declared length far past the limit is refused before anything of it is read.
  const uint64_t cap = service.config.max_upload_bytes;
  if (cap > 0 && DeclaredLength(req) > cap + kFormOverhead) {
    in->form.refusal = kUploadFileFailed;
    return {JsonResponse(FinishUpload(service, *slot, in->form, false)), {}, {}};
  }
  Exchange ex;
  ex.take = [in](const char* data, std::size_t n) { return TakeForm(*in, data, n); };
  ex.finish = [&service, in, slot](bool ok) {
    ok = ok && FormComplete(in->parser);
    const Reply reply = FinishUpload(service, *slot, in->form, ok);
    Response res = JsonResponse(reply);
    if (reply.body.value("success", false)) {
      res.note = " task " + slot->id + " configuration " + Printable(in->form.fields["configID"]);
    }
    // The rest of the body may still be on its way: the connection cannot serve another request.
    res.close = !ok;
    return res;
  };
  return ex;
}

// For monitoring: counts only, nothing about accounts or tasks beyond how many there are; a data
// directory that cannot be written is named with its cause.
Response HealthReply(Service& service) {
  const Health h = HealthNow(service);
  nlohmann::json body = {{"status", h.storage_error.empty() ? "ok" : "failing"}, {"tasks", h.tasks},
                         {"keyPackages", h.keys}, {"accounts", h.accounts}};
  if (!h.storage_error.empty()) body["cause"] = h.storage_error;
  Response res;
  res.status = h.storage_error.empty() ? 200 : 503;
  res.body = body.dump() + "\n";
  res.headers.push_back({"Content-Type", "application/json"});
  return res;
}

// Everything else that is fetched must be a stored file.
Response Download(Service& service, const Request& req) {
  ServedFile file;
  if (!ResolveDownload(service, req.path, &file)) return JsonResponse(Refusal("not found", 404));
  return ServeFile(file, req);
}

}  // namespace

Response JsonResponse(const Reply& reply) {
  Response res;
  res.status = reply.status;
  res.body = ReplyText(reply);
  res.headers.push_back({"Content-Type", "application/json"});
  return res;
}

Exchange Route(Service& service, const Request& req, const RouteSettings& settings) {
  if (req.method == "POST") {
    if (req.path == "/api/v5/apk/cached") return Cached(service, req);
    if (req.path == "/api/v5/apk/genkey") return GenKeyRequest(service, req);
    if (req.path == "/api/v5/apk") return Upload(service, req);
    // A body sent anywhere else is not read at all.
    return Now(Refusal("not found", 404));
  }
  if (req.method != "GET" && req.method != "HEAD") return Now(Refusal("not found", 404));
  Exchange ex;
  if (req.path == "/api/v5/apk/status") {
    ex.now = JsonResponse(TaskStatus(service, req.params, settings.address_from_request ? AddressOf(service, req) : ""));
  } else if (req.path == "/healthz") {
    ex.now = HealthReply(service);
  } else {
    ex.now = Download(service, req);
  }
  return ex;
}

}  // namespace ls
