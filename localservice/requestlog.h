// The request log of kelvane-localservice: one line per request, with the time it arrived, what it
// asked, how it was answered and who asked; texts from the request made safe to print.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <httplib.h>

namespace ls {

/// Marks the request this worker thread handles now as arrived (its headers read), with no note.
void RequestArrived();

/// Sets what the log line of the request this worker thread handles adds at its end.
void SetRequestNote(const std::string& note);

/// Writes the log line of `req` and its reply `res` to `log` in one write, so lines from parallel
/// requests do not mix; the path is logged without the query, whose values carry keys.
void LogRequest(std::FILE* log, const httplib::Request& req, const httplib::Response& res);

/// A request text as it goes into the log: at most 300 bytes, without control bytes or quotes that
/// could forge lines or fields; "-" when empty.
std::string Printable(const std::string& text);

/// `t` as seconds of the monotonic clock with six decimals, as each request log line starts.
std::string MonotonicText(std::chrono::steady_clock::time_point t);

}  // namespace ls
