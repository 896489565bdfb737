// A multipart/form-data body taken apart as it streams in: each part's name and file name, then
// its bytes, handed on piece by piece without the body ever being held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ls {

/// The boundary of a multipart/form-data Content-Type; empty when it is not one or has none.
std::string FormBoundary(std::string_view content_type);

/// Whether `content_type` names a multipart form (with or without a boundary).
bool IsFormType(std::string_view content_type);

/// A form being parsed; the callbacks return false to stop (the parse then fails).
struct MultipartParser {
  std::string boundary;                                                  ///< without the leading "--"
  std::function<bool(const std::string& name, const std::string& filename)> on_part;  ///< a part begins
  std::function<bool(const char* data, std::size_t n)> on_data;         ///< bytes of the current part
  enum class State { Start, Headers, Data, AfterDelimiter, Done, Failed } state = State::Start;
  std::string pending;  ///< bytes not yet handed on (a possible delimiter, or unfinished part headers)
};

/// Takes the next piece of the body; false once the body is malformed or a callback stopped it.
bool FeedForm(MultipartParser& parser, const char* data, std::size_t n);

/// Whether the body read so far is a whole form (its closing delimiter came).
bool FormComplete(const MultipartParser& parser);

}  // namespace ls
