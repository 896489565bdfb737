#include "server.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "build_values.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

// Bodies of JSON requests are small; anything larger is refused rather than buffered.
constexpr std::size_t kMaxJsonBody = 1 << 20;

// Start of the request this worker thread is handling, for the request log.
thread_local std::chrono::steady_clock::time_point request_start;

void Send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(ReplyText(reply), "application/json");
}

// Reads and drops a body that will not be used, so the connection stays in step. A form body must go
// through the form reader: httplib parses it as a form whichever reader is called.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
  } else {
    reader([](const char*, std::size_t) { return true; });
  }
}

// A request text as it goes into the log: short, without control bytes that could forge lines.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 300)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out.empty() ? "-" : out;
}

// The path is logged without the query: its values carry keys.
void LogRequest(std::FILE* log, const httplib::Request& req, const httplib::Response& res) {
  int64_t ms = 0;
  // A request refused before routing has no start time of its own.
  if (request_start != std::chrono::steady_clock::time_point{}) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request_start)
             .count();
  }
  request_start = {};
  // A streamed file has no body string; httplib keeps its length in content_length_.
  std::size_t bytes = res.body.empty() ? res.content_length_ : res.body.size();
  // One write per line, so lines from parallel requests do not mix.
  std::string line = Printable(req.method) + " " + Printable(req.path) + " " + std::to_string(res.status) + " " +
                     std::to_string(bytes) + " bytes " + std::to_string(ms) + " ms\n";
  std::fwrite(line.data(), 1, line.size(), log);
}

// Collects a multipart form into `form`; false when the body could not be read to its end.
bool ReadForm(const httplib::ContentReader& reader, FormSink& form) {
  return reader(
      [&](const httplib::MultipartFormData& part) { return FormPartHeader(form, part.name, part.filename); },
      [&](const char* data, std::size_t n) { return FormPartData(form, data, n); });
}

// Streams a stored file from disk in 1 MiB pieces, with its length declared.
void ServeFile(const ServedFile& file, httplib::Response& res) {
  struct Source {
    std::unique_ptr<FILE, int (*)(FILE*)> f{nullptr, &std::fclose};
    std::vector<char> buf;
  };
  auto src = std::make_shared<Source>();
  src->f.reset(std::fopen(file.path.c_str(), "rb"));
  if (!src->f) {
    Send(res, Refusal("not found", 404));
    return;
  }
  src->buf.resize(1 << 20);
  res.set_content_provider(
      file.size, "application/octet-stream",
      [src](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (fseeko(src->f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
        std::size_t n = std::fread(src->buf.data(), 1, std::min(length, src->buf.size()), src->f.get());
        if (n == 0) return false;
        return sink.write(src->buf.data(), n);
      });
}

}  // namespace

void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log) {
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (log) {
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) { LogRequest(log, req, res); });
  }
  // Errors httplib makes itself (unknown route, unreadable request) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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
                reader([&](const char* data, std::size_t n) {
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
                bool ok = ReadForm(reader, form);
                Send(res, FinishUpload(service, slot, form, ok));
              });

  server.Get("/api/v5/apk/status", [&service](const httplib::Request& req, httplib::Response& res) {
    Send(res, TaskStatus(service, req.params));
  });

  // Everything else that is fetched must be a stored file.
  server.Get(".*", [&service](const httplib::Request& req, httplib::Response& res) {
    ServedFile file;
    if (!ResolveDownload(service, req.path, &file)) {
      Send(res, Refusal("not found", 404));
      return;
    }
    ServeFile(file, res);
  });
}

int RunService(const Options& options) {
  // SIGINT and SIGTERM are taken by one waiting thread; every other thread keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string data_dir = options.data_dir;
  const bool temporary = data_dir.empty();
  std::error_code ec;
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path(ec) / "kelvane-localservice-XXXXXX").string();
    if (ec || mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "kelvane-localservice: cannot make a temporary directory\n";
      return 1;
    }
    data_dir = tmpl;
  } else {
    fs::create_directories(data_dir, ec);
    if (ec) {
      std::cerr << "kelvane-localservice: cannot make " << data_dir << ": " << ec.message() << "\n";
      return 1;
    }
  }
  auto cleanup = [&] {
    if (temporary) fs::remove_all(data_dir, ec);
  };

  const bool tls = !options.tls_cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::cerr << "kelvane-localservice: cannot load the TLS certificate or key\n";
    cleanup();
    return 1;
  }
  // Idle connections are closed soon, so that a stop does not wait long for them.
  server->set_keep_alive_timeout(2);
  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
  } else if (!server->bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "kelvane-localservice: cannot listen on " << options.host << ":" << options.port << "\n";
    cleanup();
    return 1;
  }

  ServiceConfig config;
  config.accounts = options.accounts;
  config.daily_quota = options.daily_quota;
  config.task_seconds = options.task_seconds;
  config.key_polls = options.key_polls;
  config.mirror = options.mirror;
  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  config.base_url = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
  config.report_host = config.base_url;
  if (options.as_default_service) {
    // The client treats a file server whose address holds "//" and its default host as the
    // default service; this path form is still served here.
    config.path_prefix = "/_//" LOCALSERVICE_DEFAULT_HOST;
    config.report_host = config.base_url + config.path_prefix;
  }
  config.data_dir = data_dir;
  std::unique_ptr<Service> service = MakeService(std::move(config));
  InstallRoutes(*server, *service, stderr);

  std::atomic<bool> signalled{false};
  std::atomic<bool> listening_done{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    signalled = true;
    // stop() has no effect before the listen loop runs, so it is repeated until the loop has ended.
    while (!listening_done) {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::cout << service->config.base_url << std::endl;
  std::cerr << "kelvane-localservice: serving " << service->config.base_url << ", files in " << data_dir << ", "
            << service->config.accounts.size() << " account(s)\n";
  server->listen_after_bind();
  const bool stopped_by_signal = signalled;
  listening_done = true;
  if (!stopped_by_signal) pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter
  waiter.join();
  std::cerr << "kelvane-localservice: stopped\n";
  server.reset();
  cleanup();
  return stopped_by_signal ? 0 : 1;  // a listen loop that ends by itself is a failure
}

}  // namespace ls
