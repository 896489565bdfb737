// The pieces of a connection's session that read and write: its state, reads into its buffer,
// replies written in one write, log lines and refusals; for http/session.cpp alone.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/connections.h"
#include "http/forwarded.h"
#include "http/session.h"
#include "http/target.h"
#include "requestlog.h"
#include "rules/download.h"
#include "store/bgwriter.h"

namespace ls::sessionio {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket at a time while headers arrive, and at most while a body does.
constexpr std::size_t kHeaderRead = 4096;
constexpr std::size_t kBodyRead = 256 * 1024;
// Bytes dropped at most while a closing connection lingers.
constexpr std::size_t kLingerBytes = 1 << 20;

template <class Stream>
struct Session {
  const SessionContext& ctx;
  Stream& stream;
  tcp::socket& sock;
  Connection conn;
  beast::flat_buffer buf;
  std::size_t read_size = kHeaderRead;
  std::string local_addr, remote_addr;
  int local_port = 0;
};

// Reads more bytes into the buffer; false at the end of the connection or on an error.
template <class Stream>
awaitable<bool> ReadMore(Session<Stream>& s, std::size_t want) {
  auto [ec, n] = co_await s.stream.async_read_some(s.buf.prepare(want), kTuple);
  if (ec || n == 0) co_return false;
  s.buf.commit(n);
  co_return true;
}

// Method and path of a request line that the parser refused, for its log line.
inline void RequestLineOf(std::string_view text, std::string* method, std::string* path) {
  const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t sp = line.find(' ');
  *method = std::string(line.substr(0, sp));
  if (sp == std::string_view::npos) return;
  const std::string_view rest = line.substr(sp + 1);
  *path = SplitTarget(rest.substr(0, rest.find(' '))).path;
}

template <class Stream>
awaitable<bool> WriteAll(Session<Stream>& s, asio::const_buffer b) {
  Sending(s.conn);
  auto [ec, n] = co_await asio::async_write(s.stream, b, kTuple);
  co_return !ec;
}

// Sends `res` (its header alone for a HEAD request); false when the connection failed.
template <class Stream>
awaitable<bool> WriteReply(Session<Stream>& s, Response& res, bool keep_alive, bool head, bool http10 = false) {
  http::response<http::string_body> msg{static_cast<http::status>(res.status), 11};
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.keep_alive(keep_alive);
  // An HTTP/1.0 client keeps the connection only when the reply says so.
  if (keep_alive && http10) msg.set(http::field::connection, "keep-alive");
  const uint64_t length = BodyLength(res);
  msg.content_length(length);
  if (!res.file && !head) msg.body() = res.body;
  http::response_serializer<http::string_body> sr{msg};
  const bool header_only = head || res.file;
  Sending(s.conn);
  auto [ec, n] = header_only ? co_await http::async_write_header(s.stream, sr, kTuple)
                             : co_await http::async_write(s.stream, sr, kTuple);
  if (ec) co_return false;
  if (!res.file || head) co_return true;
  std::unique_ptr<char[], FreeBlock> piece(static_cast<char*>(std::aligned_alloc(kDirectAlign, kFilePiece)));
  if (!piece) co_return false;
  for (uint64_t sent = 0; sent < length;) {
    const ssize_t got = ReadPiece(*res.file, res.file_offset + sent, static_cast<std::size_t>(length - sent), piece.get());
    if (got <= 0) co_return false;  // the length is promised: the connection ends short
    if (!co_await WriteAll(s, asio::buffer(piece.get(), static_cast<std::size_t>(got)))) co_return false;
    sent += static_cast<uint64_t>(got);
  }
  co_return true;
}

// Logs one answered request.
template <class Stream>
void Log(const Session<Stream>& s, const Request& req, const Response& res, Clock::time_point start) {
  if (s.ctx.log == nullptr) return;
  LogEntry e;
  e.start = start;
  e.method = req.method;
  e.path = req.path;
  e.status = res.status;
  e.bytes = BodyLength(res);
  e.has_agent = HasHeader(req, "User-Agent");
  e.agent = HeaderOf(req, "User-Agent");
  e.client = req.client_addr.empty() ? s.remote_addr : req.client_addr;
  e.note = res.note;
  LogRequest(s.ctx.log, e);
}

// Answers a request refused before routing (or unreadable) and ends the connection.
template <class Stream>
awaitable<void> Refuse(Session<Stream>& s, Request& req, int status, const std::string& message, Clock::time_point start) {
  Response res = JsonResponse(Refusal(message, status));
  res.close = true;
  co_await WriteReply(s, res, false, false);
  Log(s, req, res, start);
}

// The request of a parsed header, with the addresses of its connection.
template <class Stream>
Request RequestOf(const Session<Stream>& s, const http::request<http::buffer_body>& m) {
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  const Target t = SplitTarget(req.target);
  req.path = t.path;
  req.query = t.query;
  req.params = DecodeQuery(t.query);
  req.version = m.version() == 10 ? 10 : 11;
  for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.local_addr = s.local_addr;
  req.local_port = s.local_port;
  req.remote_addr = s.remote_addr;
  req.client_addr = ClientAddress(s.remote_addr, HeaderOf(req, "X-Forwarded-For"), s.ctx.fronts);
  return req;
}

// Feeds the request's body to `ex.take`; false when it did not come whole and well-formed (or the
// route stopped taking it).

}  // namespace ls::sessionio
