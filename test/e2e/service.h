// Pieces shared by the end-to-end tests that script a protection service.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

/// Sends a JSON reply with `code`.
void Reply(httplib::Response& res, const std::string& json, int code = 200);

/// Registers a POST handler on `path` that stores the raw request body (as received, chunks
/// decoded) in `*body` and the headers in `*headers`, then calls `reply`.
void PostRaw(Server& s, const std::string& path, std::vector<std::string>* bodies,
             std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)> reply);

/// One part of a multipart/form-data body.
struct Part {
  std::string name, filename, content_type, value;
  std::string headers;  ///< the part's raw header block
};
/// Splits a multipart body by the boundary named in `content_type`; empty when malformed.
std::vector<Part> ParseForm(const std::string& content_type, const std::string& body);
/// The header value `name` of a seen request, empty when absent.
std::string Header(const Seen& s, const std::string& name);

/// A status reply for a complete task whose file is served by `host` at `url`.
std::string Complete(const std::string& task, const std::string& host, const std::string& url, const std::string& md5,
                     const std::string& backup = "");
/// A status reply for a running task with `message`.
std::string Running(const std::string& task, const std::string& message = "post success");

/// The log messages (tag and text) of a run, one per line.
std::string Joined(const std::vector<std::string>& lines);

/// The absolute form of a path as the program prints it.
std::string Abs(const std::string& path);

}  // namespace e2e
