// One connection of the HTTP engine: each request's line and headers parsed by Beast's strict
// parser and looked at byte by byte, screened, routed; its body fed to the route piece by piece or
// not read at all; the reply written in one write (a file: header, then pieces from disk).
#include "http/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <memory>
#include <span>

#include "http/forwarded.h"
#include "http/screen.h"
#include "http/target.h"
#include "requestlog.h"
#include "rules/download.h"
#include "store/bgwriter.h"

namespace ls {
namespace {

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
void RequestLineOf(std::string_view text, std::string* method, std::string* path) {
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
template <class Stream>
awaitable<bool> ReadBody(Session<Stream>& s, http::request_parser<http::buffer_body>& p, Exchange& ex) {
  // Not cleared: only what a slow client has sent of its body is ever touched.
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  const std::span<char> piece(buffer.get(), kPiece);
  std::size_t want = 8 * 1024;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    beast::error_code ec = http::error::need_more;
    std::size_t used = 0;
    if (s.buf.size() > 0) {
      used = p.put(s.buf.data(), ec);
      s.buf.consume(used);
    }
    const std::size_t got = piece.size() - p.get().body().size;
    if (got > 0) {
      BodyBytes(s.conn, got);
      if (!ex.take(piece.data(), got)) co_return false;
    }
    if (ec == http::error::need_buffer) continue;
    if (ec && ec != http::error::need_more) co_return false;  // malformed chunks
    if (p.is_done()) break;
    if (!ec && (used > 0 || got > 0)) continue;  // more may be parsed from what is buffered
    const std::size_t before = s.buf.size();
    if (!co_await ReadMore(s, want)) co_return false;
    // Reads grow while the client keeps them full, and stay small for a slow one.
    want = s.buf.size() - before == want ? std::min(want * 2, kBodyRead) : 8 * 1024;
  }
  co_return true;
}

// Drops what the client still sends for the linger time, after a reply that left input unread.
template <class Stream>
awaitable<void> Linger(Session<Stream>& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    beast::error_code ec;
    s.sock.shutdown(tcp::socket::shutdown_send, ec);
    Closing(s.conn);
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      s.buf.clear();
      if (!co_await ReadMore(s, kHeaderRead)) break;
      dropped += s.buf.size();
    }
  }
  co_return;
}

// Serves one request; false when the connection is to end.
template <class Stream>
awaitable<bool> ServeRequest(Session<Stream>& s, bool first) {
  http::request_parser<http::buffer_body> p;
  p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  p.body_limit(boost::none);
  auto chunk_header = [](std::uint64_t, beast::string_view ext, beast::error_code& ec) {
    if (!ChunkExtensionAccepted(std::string_view(ext.data(), ext.size()))) ec = http::error::bad_chunk_extension;
  };
  p.on_chunk_header(chunk_header);
  if (!first && s.buf.size() == 0) AwaitRequest(s.conn);
  bool started = first;
  HeaderShape shape;
  std::string line;  // the start of the request, for the log line of a refusal
  for (;;) {
    if (s.buf.size() > 0) {
      if (!started) RequestStarts(s.conn);
      started = true;
      beast::error_code ec;
      // The parser takes the request line and each whole header line as they come.
      const std::size_t n = p.put(s.buf.data(), ec);
      const char* bytes = static_cast<const char*>(s.buf.data().data());
      for (std::size_t i = 0; i < n; ++i) HeaderByte(shape, bytes[i]);
      if (line.size() < kHeaderRead && line.find('\n') == std::string::npos) line.append(bytes, std::min(n, kHeaderRead));
      s.buf.consume(n);
      if (p.is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        Request req;
        if (line.empty()) line.assign(static_cast<const char*>(s.buf.data().data()), std::min(s.buf.size(), kHeaderRead));
        RequestLineOf(line, &req.method, &req.path);
        const bool big = ec == http::error::header_limit;
        co_await Refuse(s, req, big ? 431 : 400, big ? "request headers too large" : "bad request", Clock::now());
        co_return false;
      }
    }
    if (!co_await ReadMore(s, kHeaderRead)) co_return false;  // ended between or inside requests
  }
  const Clock::time_point start = Clock::now();
  Request req = RequestOf(s, p.get());
  const Screened screened = Screen(req, shape);
  if (screened.status != 0) {
    co_await Refuse(s, req, screened.status, screened.message, start);
    co_return false;
  }
  const bool has_body = !p.is_done();
  Exchange ex;
  try {
    ex = s.ctx.route(req);
  } catch (const std::exception&) {
    ex.now = JsonResponse(Refusal("internal error", 500));
  }
  Response res;
  bool body_left = has_body;
  if (ex.now) {
    res = std::move(*ex.now);
  } else {
    if (has_body && beast::iequals(HeaderOf(req, "Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await WriteAll(s, asio::buffer(kContinue))) co_return false;
    }
    HeadersRead(s.conn, has_body);
    const bool ok = !has_body || co_await ReadBody(s, p, ex);
    body_left = !p.is_done();
    RequestRead(s.conn);
    try {
      res = ex.finish(ok);
    } catch (const std::exception&) {
      res = JsonResponse(Refusal("internal error", 500));
    }
    if (!ok) res.close = true;
  }
  RequestRead(s.conn);
  const bool keep = !res.close && !body_left && p.get().keep_alive();
  const bool sent = co_await WriteReply(s, res, keep, req.method == "HEAD", req.version == 10);
  Log(s, req, res, start);
  if (sent && body_left) co_await Linger(s);
  co_return sent && keep;
}

template <class Stream>
awaitable<void> Serve(Session<Stream>& s) {
  for (bool first = true; co_await ServeRequest(s, first); first = false) {
  }
}

template <class Stream>
void Addresses(Session<Stream>& s) {
  beast::error_code ec;
  const auto local = s.sock.local_endpoint(ec);
  const auto remote = s.sock.remote_endpoint(ec);
  s.local_addr = local.address().to_string();
  s.local_port = local.port();
  s.remote_addr = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                      ? asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string()
                      : remote.address().to_string();
}

}  // namespace

awaitable<void> ServePlain(const SessionContext& ctx, tcp::socket sock) {
  Session<tcp::socket> s{ctx, sock, sock, {}, {}, kHeaderRead, {}, {}, 0};
  Addresses(s);
  OpenConnection(*ctx.conns, sock.native_handle(), &s.conn);
  co_await Serve(s);
  // Unregistered before the socket closes, so the watchdog never shuts down a descriptor number
  // a new connection has taken over.
  CloseConnection(s.conn);
}

awaitable<void> ServeTls(const SessionContext& ctx, asio::ssl::context& tls, tcp::socket sock) {
  asio::ssl::stream<tcp::socket&> stream(sock, tls);
  Session<asio::ssl::stream<tcp::socket&>> s{ctx, stream, sock, {}, {}, kHeaderRead, {}, {}, 0};
  Addresses(s);
  OpenConnection(*ctx.conns, sock.native_handle(), &s.conn);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (!ec) co_await Serve(s);
  CloseConnection(s.conn);
}

}  // namespace ls
