#include "server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "bgwriter.h"
#include "connections.h"

namespace ls {
namespace {

// Bodies of JSON requests are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxJsonBody = 1 << 20;

// An upload refused while it arrives is read on without being stored, so that the client, which
// is still sending, gets the reply; past this many more bytes the connection is closed instead.
constexpr uint64_t kMaxDrain = 64ull << 20;

// Room for the form's text fields and boundaries beside the file in a declared length.
constexpr uint64_t kFormOverhead = 1 << 20;

// The request this worker thread is handling, for the request log: when it arrived (after its
// headers were read) and what the log line adds about it.
thread_local std::chrono::steady_clock::time_point request_start;
thread_local std::string request_note;

void Send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(ReplyText(reply), "application/json");
}

// The request's body as the log sees it: read, with the watchdog told of every piece.
bool ReadBody(const httplib::ContentReader& reader, const std::function<bool(const char*, std::size_t)>& sink) {
  bool ok = reader([&](const char* data, std::size_t n) {
    BodyBytes(n);
    return sink(data, n);
  });
  RequestRead();
  return ok;
}

bool ReadFormBody(const httplib::ContentReader& reader, const httplib::MultipartContentHeader& header,
                  const std::function<bool(const char*, std::size_t)>& sink) {
  bool ok = reader(header, [&](const char* data, std::size_t n) {
    BodyBytes(n);
    return sink(data, n);
  });
  RequestRead();
  return ok;
}

// Reads and drops a body that will not be used, so the connection stays in step. A form body must go
// through the form reader: httplib parses it as a form whichever reader is called.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  auto drop = [](const char*, std::size_t) { return true; };
  if (req.is_multipart_form_data()) {
    ReadFormBody(reader, [](const httplib::MultipartFormData&) { return true; }, drop);
  } else {
    ReadBody(reader, drop);
  }
}

// A request text as it goes into the log: short, without control bytes or quotes that could forge
// lines or fields.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' ? '?' : c);
  }
  return out.empty() ? "-" : out;
}

// The path is logged without the query: its values carry keys.
void LogRequest(std::FILE* log, const httplib::Request& req, const httplib::Response& res) {
  // A request refused before routing has no arrival time of its own.
  auto start = request_start;
  if (start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  request_start = {};
  // A streamed file has no body string; httplib keeps its length in content_length_.
  std::size_t bytes = res.body.empty() ? res.content_length_ : res.body.size();
  // A request refused while its headers were read has no address from the library: ask the socket.
  std::string client = req.remote_addr;
  if (client.empty()) {
    if (const Connection* conn = CurrentConnection()) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      char host[NI_MAXHOST];
      if (getpeername(conn->sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
        client = host;
    }
  }
  const std::string agent = req.has_header("User-Agent") ? "\"" + Printable(req.get_header_value("User-Agent")) + "\""
                                                         : std::string("-");
  // One write per line, so lines from parallel requests do not mix.
  std::string line = MonotonicText(start) + " " + Printable(req.method) + " " + Printable(req.path) + " " +
                     std::to_string(res.status) + " " + std::to_string(bytes) + " bytes " + std::to_string(ms) +
                     " ms agent " + agent + " client " + Printable(client) + request_note + "\n";
  request_note.clear();
  std::fwrite(line.data(), 1, line.size(), log);
}

// Collects a multipart form into `form`; false when the body could not be read to its end, or
// when a refused upload went on for longer than is worth reading.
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

// Streams a stored file from disk in 1 MiB pieces, with its length declared. It is read around
// the page cache where the file system allows, as it was written: a download of gigabytes then
// costs neither the memory nor the time of filling the cache with pages nobody reads twice.
constexpr std::size_t kPiece = 1 << 20;  // bytes read and sent at a time

// The validators of a stored file: an ETag made of its inode, size and change time, and its
// Last-Modified date; a file replaced or rewritten under the same address gets another ETag.
struct Validators {
  std::string etag, last_modified;
};

Validators ValidatorsOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  char etag[96];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  char date[64] = "";
  struct tm tm {};
  if (gmtime_r(&st.st_mtim.tv_sec, &tm) != nullptr) std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return {etag, date};
}

// The part of a file of `size` bytes that `req` asks for: [first, first + length). A request
// without one range, or whose If-Range names another version of the file, gets the whole file;
// false when the one range starts past the end (416).
bool RangeOf(const httplib::Request& req, const Validators& v, uint64_t size, bool* partial, uint64_t* first,
             uint64_t* length) {
  *partial = false;
  *first = 0;
  *length = size;
  if (req.ranges.size() != 1) return true;
  if (req.has_header("If-Range")) {
    std::string want = req.get_header_value("If-Range");
    if (want.empty() || (want != v.etag && want != v.last_modified)) return true;
  }
  auto [a, b] = req.ranges[0];
  uint64_t from, to;
  if (a < 0) {  // the last b bytes
    if (b <= 0) return false;
    from = size > static_cast<uint64_t>(b) ? size - static_cast<uint64_t>(b) : 0;
    to = size;
  } else {
    from = static_cast<uint64_t>(a);
    to = b < 0 ? size : std::min(size, static_cast<uint64_t>(b) + 1);
  }
  if (from >= size) return false;
  *partial = true;
  *first = from;
  *length = to - from;
  return true;
}

void ServeFile(const ServedFile& file, const httplib::Request& req, httplib::Response& res) {
  struct Source {
    int fd = -1;
    bool direct = false;
    std::unique_ptr<char[], FreeBlock> buf;
    ~Source() {
      if (fd >= 0) close(fd);
    }
    void Direct(bool on) {
      if (SetDirect(fd, on)) direct = on;
    }
  };
  auto src = std::make_shared<Source>();
  src->fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  src->buf.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, kPiece)));
  if (src->fd < 0 || !src->buf) {
    Send(res, Refusal("not found", 404));
    return;
  }
  // Ranges are answered here, whole: httplib's own handling does not check them against the
  // file's length, nor If-Range. The request is this server's own object; its parsed ranges
  // are emptied so that httplib sends what this handler chose.
  Validators v = ValidatorsOf(src->fd);
  bool partial = false;
  uint64_t base = 0, length = 0;
  bool satisfiable = RangeOf(req, v, file.size, &partial, &base, &length);
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  if (!v.etag.empty()) res.set_header("ETag", v.etag);
  if (!v.last_modified.empty()) res.set_header("Last-Modified", v.last_modified);
  if (!satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
    return;
  }
  if (partial) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(base) + "-" + std::to_string(base + length - 1) + "/" +
                                        std::to_string(file.size));
  }
  src->Direct(true);
  res.set_content_provider(
      length, "application/octet-stream",
      [src, base](std::size_t at, std::size_t length, httplib::DataSink& sink) {
        const std::size_t offset = base + at;
        std::size_t want = std::min(length, kPiece);
        ssize_t n;
        for (;;) {
          if (src->direct && offset % kDirectAlign != 0) src->Direct(false);
          // A direct read takes whole aligned pieces; past the end of the file it returns less.
          n = pread(src->fd, src->buf.get(), src->direct ? kPiece : want, static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EINVAL && src->direct) {
            src->Direct(false);
            if (!src->direct) continue;
          }
          break;
        }
        if (n <= 0) return false;
        return sink.write(src->buf.get(), std::min(static_cast<std::size_t>(n), want));
      });
}

// What HTTP/1.1 says a server must refuse in a request's framing and headers, checked before
// anything of its body is read: the status and message of the refusal, or status 0.
struct Screened {
  int status = 0;
  std::string message;
};

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

Screened Screen(const httplib::Request& req) {
  const HeaderShape shape = CurrentHeaderShape();
  bool nul = shape.nul;
  for (const auto& [name, value] : req.headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) nul = true;
  }
  if (nul) return {400, "NUL byte in the request headers"};
  if (shape.folded) return {400, "folded header line"};
  if (req.version == "HTTP/1.1" && req.get_header_value_count("Host") != 1) {
    return {400, "an HTTP/1.1 request needs one Host header"};
  }
  const std::size_t te = req.get_header_value_count("Transfer-Encoding");
  const std::size_t cl = req.get_header_value_count("Content-Length");
  if (te > 0 && cl > 0) return {400, "Content-Length together with Transfer-Encoding"};
  if (te > 0) {
    std::string coding = req.get_header_value("Transfer-Encoding");
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (te > 1 || coding != "chunked") return {501, "transfer coding not supported"};
  }
  for (std::size_t i = 0; i < cl; ++i) {
    const std::string value = req.get_header_value("Content-Length", i);
    if (!AllDigits(value)) return {400, "malformed Content-Length"};
    if (value != req.get_header_value("Content-Length")) return {400, "differing Content-Length values"};
  }
  // A body is delimited by its length or its chunks; without either it would run to the end of
  // the connection, which nothing bounds.
  if (te == 0 && cl == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    return {411, "Content-Length required"};
  }
  return {};
}

bool HasBody(const httplib::Request& req) {
  return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos ||
         req.get_header_value<uint64_t>("Content-Length") > 0;
}

// The address a request came to, as the start of addresses given back to its client: for a
// service that listens on every interface, the configured one names no host a client can reach.
std::string AddressOf(const Service& service, const httplib::Request& req) {
  const std::string scheme = service.config.base_url.rfind("https://", 0) == 0 ? "https" : "http";
  const std::string host =
      req.local_addr.find(':') != std::string::npos ? "[" + req.local_addr + "]" : req.local_addr;
  return scheme + "://" + host + ":" + std::to_string(req.local_port);
}

}  // namespace

std::string MonotonicText(std::chrono::steady_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log, bool address_from_request) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    request_start = std::chrono::steady_clock::now();
    request_note.clear();
    const Screened screened = Screen(req);
    if (screened.status != 0) {
      // Nothing of the body was read: the connection is out of step and ends with the reply.
      RequestRead();
      CloseAfterReply();
      res.set_header("Connection", "close");
      Send(res, Refusal(screened.message, screened.status));
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool has_body = HasBody(req);
    HeadersRead(has_body);
    // Only POST routes read a body; another request that carries one cannot be followed by a next.
    if (has_body && req.method != "POST") CloseAfterReply();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (log) {
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) { LogRequest(log, req, res); });
  }
  // Errors httplib makes itself (unknown route, unreadable request) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // A request the library could not read (its headers too large among others) never reached
        // routing: what follows it on the connection cannot be trusted.
        const Connection* conn = CurrentConnection();
        if (conn != nullptr && conn->phase == Phase::Headers) {
          RequestRead();
          CloseAfterReply();
          res.set_header("Connection", "close");
          if (CurrentHeaderShape().too_large) {
            res.status = 431;
            Send(res, Refusal("request headers too large", 431));
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        Send(res, Refusal(res.status == 404 ? "not found" : "bad request", res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Send(res, Refusal("internal error", 500));
  });

  server.Post("/api/v5/apk/cached",
              [&service](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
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
              });

  server.Post("/api/v5/apk/genkey",
              [&service](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                if (!req.is_multipart_form_data()) {
                  Drain(req, reader);
                  Send(res, Refusal("multipart form expected", 400));
                  return;
                }
                FormSink form;
                bool ok = ReadForm(reader, form);
                Send(res, GenKey(service, form, ok));
              });

  server.Post("/api/v5/apk",
              [&service](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                if (!req.is_multipart_form_data()) {
                  Drain(req, reader);
                  Send(res, Refusal("multipart form expected", 400));
                  return;
                }
                FormSink form;
                UploadSlot slot;
                if (!BeginUpload(service, &slot, form)) {
                  Drain(req, reader);
                  Send(res, Refusal("create job failed"));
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
                  request_note = " task " + slot.id + " configuration " + Printable(form.fields["configID"]);
                }
                if (!ok) {
                  // The rest of the body is still on its way: the connection cannot serve another request.
                  CloseAfterReply();
                  res.set_header("Connection", "close");
                }
                Send(res, reply);
              });

  server.Get("/api/v5/apk/status", [&service, address_from_request](const httplib::Request& req,
                                                                   httplib::Response& res) {
    Send(res, TaskStatus(service, req.params, address_from_request ? AddressOf(service, req) : ""));
  });

  // For monitoring: counts only, nothing about accounts or tasks beyond how many there are.
  server.Get("/healthz", [&service](const httplib::Request&, httplib::Response& res) {
    const Health h = HealthNow(service);
    res.set_content(nlohmann::json({{"status", "ok"}, {"tasks", h.tasks}, {"keyPackages", h.keys},
                                    {"accounts", h.accounts}})
                            .dump() +
                        "\n",
                    "application/json");
  });

  // A body sent anywhere else is read and dropped, never gathered in memory.
  server.Post(".*", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Drain(req, reader);
    Send(res, Refusal("not found", 404));
  });

  // Everything else that is fetched must be a stored file.
  server.Get(".*", [&service](const httplib::Request& req, httplib::Response& res) {
    ServedFile file;
    if (!ResolveDownload(service, req.path, &file)) {
      Send(res, Refusal("not found", 404));
      return;
    }
    ServeFile(file, req, res);
  });
}

}  // namespace ls
