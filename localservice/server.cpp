// The HTTP side of kelvane-localservice: every request screened before its body is read, errors of
// the library answered as JSON, one log line per request, and the endpoints of routes.h.
#include "server.h"

#include "connections.h"
#include "httpio.h"
#include "requestlog.h"
#include "routes.h"
#include "screen.h"

namespace ls {
namespace {

// Before routing: the request's arrival is marked and its framing screened; a request refused
// here has had nothing of its body read, so its connection ends with the reply.
void InstallScreening(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    RequestArrived();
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
}

// Errors httplib makes itself (unknown route, unreadable request) get a JSON body too.
void InstallErrorReplies(httplib::Server& server) {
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
}

}  // namespace

void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log, bool address_from_request) {
  InstallScreening(server);
  if (log) {
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) { LogRequest(log, req, res); });
  }
  InstallErrorReplies(server);
  InstallEndpoints(server, service, address_from_request);
}

}  // namespace ls
