// Request bodies read with the watchdog told of every piece, and JSON replies sent.
#include "httpio.h"

#include <cstdint>

#include "connections.h"

namespace ls {
namespace {

// An upload refused while it arrives is read on without being stored, so that the client, which
// is still sending, gets the reply; past this many more bytes the connection is closed instead.
constexpr uint64_t kMaxDrain = 64ull << 20;

bool ReadFormBody(const httplib::ContentReader& reader, const httplib::MultipartContentHeader& header,
                  const std::function<bool(const char*, std::size_t)>& sink) {
  bool ok = reader(header, [&](const char* data, std::size_t n) {
    BodyBytes(n);
    return sink(data, n);
  });
  RequestRead();
  return ok;
}

}  // namespace

void Send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(ReplyText(reply), "application/json");
}

bool ReadBody(const httplib::ContentReader& reader, const std::function<bool(const char*, std::size_t)>& sink) {
  bool ok = reader([&](const char* data, std::size_t n) {
    BodyBytes(n);
    return sink(data, n);
  });
  RequestRead();
  return ok;
}

void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  auto drop = [](const char*, std::size_t) { return true; };
  if (req.is_multipart_form_data()) {
    ReadFormBody(reader, [](const httplib::MultipartFormData&) { return true; }, drop);
  } else {
    ReadBody(reader, drop);
  }
}

bool ReadForm(const httplib::ContentReader& reader, FormSink& form) {
  uint64_t drained = 0;
  return ReadFormBody(
      reader, [&](const httplib::MultipartFormData& part) { return FormPartHeader(form, part.name, part.filename); },
      [&](const char* data, std::size_t n) {
        if (!form.refusal.empty() && (drained += n) > kMaxDrain) {
          CloseAfterReply();
          return false;
        }
        return FormPartData(form, data, n);
      });
}

}  // namespace ls
