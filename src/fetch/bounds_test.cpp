// Tests of the bounds of a download: every download ends and says why, whatever its server does
// (a trickle, a reply that never ends, replies that break off before a byte, 503s, a clock that
// runs out), while a link that drops often still delivers the whole file.
#include "fetch/scriptserver.h"

namespace resume {

TEST_F(Resume, EveryDownloadEndsAndSaysWhy) {
  constexpr size_t kLarge = 3000000;  // more than two of the 1 MiB writes of the temporary file
  // A server that closes a reply in the middle may lose what it had still to send (a reset
  // instead of an orderly close): the rows name no byte counts that depend on when it closed.
  Script cases[] = {
      // A start-over after whole writes reached the temporary file: it must be emptied first.
      {.name = "whole file again after 2.5 MB", .size = kLarge, .cut_first = 2500000, .ignore_range = true,
       .ok = true, .gets = 2, .line = "download starts over at byte 0 after "},
      // A link that drops every 70000 bytes: each request is progress; the lines are summarised.
      {.name = "some 42 cuts", .size = kLarge, .cut_first = 70000, .cut_later = 70000, .ok = true, .gets = -1,
       .line = "asking for the rest (cut 32 times so far; the next line at cut 64)", .cut_lines = 7},
      {.name = "a trickle after the cut", .cut_first = 100000, .cut_later = 1000, .gets = 5, .slept = {1, 2, 4}},
      {.name = "a trickle between drops", .size = 5000000, .cut_first = 200000, .cut_later = 1000,
       .cut_even = 200000, .gets = 33, .slept = std::vector<int64_t>(15, 1),
       .line = "16 requests brought less than 64 KiB each, at "},
      {.name = "a head and no byte", .cut_first = 0, .ok = true, .gets = 2, .ranges = {"", ""}, .slept = {1},
       .line = "download cut at 0 bytes (transfer closed with 300000 bytes remaining to read)"},
      {.name = "503 while the backend restarts", .cut_first = 100000, .unavailable = 2, .ok = true, .gets = 4,
       .slept = {1, 2}, .line = " bytes (the server answered 503 Service Unavailable), asking for the rest"},
      {.name = "503 for good", .cut_first = 100000, .unavailable = 99, .gets = 5, .slept = {1, 2, 4},
       .line = "response code: 503 Service Unavailable"},
      {.name = "out of time", .cut_first = 70000, .cut_later = 70000, .clock_step = 1000, .gets = 4,
       .line = "the download did not complete within its time budget of 3609 s, at "},
      {.name = "endless reply without a length", .endless = true, .reserve_left = 6 << 20, .gets = 1,
       .line = "the reply declares no length and reached "},
      // If-Range names only a strong validator; without one the digest and Content-Range guard.
      {.name = "weak ETag", .cut_first = 100000, .etag = "W/\"v1\"", .ok = true, .gets = 2,
       .line = "download cut at ", .if_range = ""},
      {.name = "Last-Modified a day before Date", .cut_first = 100000, .etag = "",
       .last_modified = "Sat, 01 Jan 2022 00:00:00 GMT", .date = "Sun, 02 Jan 2022 00:00:00 GMT", .ok = true,
       .gets = 2, .line = "download cut at ", .if_range = "Sat, 01 Jan 2022 00:00:00 GMT"},
      {.name = "Last-Modified equal to Date", .cut_first = 100000, .etag = "",
       .last_modified = "Sat, 01 Jan 2022 00:00:00 GMT", .date = "Sat, 01 Jan 2022 00:00:00 GMT", .ok = true,
       .gets = 2, .line = "download cut at ", .if_range = ""},
  };
  for (const Script& c : cases) Check(c, size_t(&c - cases));
}

}  // namespace resume
