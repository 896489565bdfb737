// One connection of the HTTP engine: each request's line and headers parsed by Beast's strict
// parser and looked at byte by byte, screened, routed; its body fed to the route piece by piece or
// not read at all; the reply written in one write (a file: header, then pieces from disk).
#include "http/session.h"

#include <boost/asio/ssl/stream.hpp>

#include <span>

#include "http/screen.h"
#include "http/sessionio.h"

namespace ls {
namespace {

using namespace sessionio;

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

// Serves the connection's requests until one ends it. Whatever a request throws ends its
// connection only: a detached coroutine that threw would end the whole service.
template <class Stream>
awaitable<void> Serve(Session<Stream>& s) {
  try {
    for (bool first = true; co_await ServeRequest(s, first); first = false) {
    }
  } catch (const std::exception&) {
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
