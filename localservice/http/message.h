// A request and its reply as plain values: what the HTTP engine hands the routes and takes back,
// free of sockets and of any HTTP library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ls {

/// A request whose line and headers have been read.
struct Request {
  std::string method;   ///< as sent, e.g. "GET"
  std::string target;   ///< the request target as sent
  std::string path;     ///< the target before "?", not decoded
  std::string query;    ///< the target after "?", not decoded
  int version = 11;     ///< 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, as sent
  std::multimap<std::string, std::string> params;            ///< the query, decoded
  std::string local_addr;   ///< the address the request came to
  int local_port = 0;       ///< ... and its port
  std::string remote_addr;  ///< the address it came from (the front's, behind one)
  std::string client_addr;  ///< who asked: remote_addr, or the address a trusted front forwarded
};

/// The value of the first header `name` (any case), empty when there is none.
std::string HeaderOf(const Request& req, std::string_view name);

/// How many headers `name` (any case) the request has.
std::size_t HeaderCount(const Request& req, std::string_view name);

/// Whether the request has a header `name` (any case).
bool HasHeader(const Request& req, std::string_view name);

/// A stored file sent as a reply's body; the descriptor is closed with the last copy.
struct FileSource {
  int fd = -1;          ///< open for reading
  bool direct = false;  ///< read around the page cache
  ~FileSource();
};

/// A reply: status, headers and a body held in memory or read from a file.
struct Response {
  int status = 200;                                          ///< HTTP status
  std::vector<std::pair<std::string, std::string>> headers;  ///< besides Content-Length and Connection
  std::string body;                                          ///< without `file`: the body
  std::shared_ptr<FileSource> file;                          ///< set: the body is read from here ...
  uint64_t file_offset = 0;                                  ///< ... from this byte ...
  uint64_t file_length = 0;                                  ///< ... this many bytes
  bool close = false;                                        ///< the connection ends after it
  std::string note;                                          ///< what its log line adds at its end
};

/// The part of the body `Response` declares: its file's length or its body's.
inline uint64_t BodyLength(const Response& res) { return res.file ? res.file_length : res.body.size(); }

}  // namespace ls
