// Tests of the verified fetch that resumes a cut, stalled or timed-out transfer.
#include "fetch/scriptserver.h"

namespace resume {

TEST_F(Resume, ACutDownloadAsksForTheRestUntilItArrivesOrStopsMakingProgress) {
  const std::string r1 = "bytes=100000-";
  Script cases[] = {
      {.name = "healthy", .ok = true, .gets = 1, .ranges = {""}, .line = "Verifying md5 checksum success"},
      {.name = "cut once", .cut_first = 100000, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download cut at 100000 of 300000 bytes (transfer closed with 200000 bytes remaining to read), "
               "asking for the rest"},
      {.name = "cut every 70000 bytes", .cut_first = 70000, .cut_later = 70000, .ok = true, .gets = 5,
       .ranges = {"", "bytes=70000-", "bytes=140000-", "bytes=210000-", "bytes=280000-"},
       .line = "download cut at 210000 of 300000"},
      {.name = "stalled", .stall_first = 100000, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download cut at 100000 of 300000 bytes (nothing received for 1 s), asking for the rest"},
      {.name = "ranges ignored", .cut_first = 100000, .ignore_range = true, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {.name = "file changed", .cut_first = 100000, .changing = true, .ok = true, .gets = 2, .ranges = {"", r1},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent the whole file again)"},
      {.name = "another part sent", .cut_first = 100000, .wrong_range = true, .ok = true, .gets = 3,
       .ranges = {"", r1, ""},
       .line = "download starts over at byte 0 after 100000 of 300000 bytes (the server sent another part of the "
               "file)"},
      {.name = "range refused", .cut_first = 100000, .refuse_range = true, .ok = true, .gets = 3,
       .ranges = {"", r1, ""}, .line = "(the server cannot send the rest (416 Range Not Satisfiable))"},
      {.name = "ranges ignored and every reply cut", .cut_first = 100000, .cut_later = 100000, .ignore_range = true,
       .gets = 3, .ranges = {"", r1, r1},
       .line = "the download cannot be resumed: the server sent the whole file again"},
      {.name = "no progress after the cut", .cut_first = 100000, .cut_later = 0, .gets = 5,
       .ranges = {"", r1, r1, r1, r1}, .slept = {1, 2, 4},
       .line = "transfer closed with 200000 bytes remaining to read"},
      // The closing error is the last request's, not the cut's before them.
      {.name = "replies that end early bring nothing", .cut_first = 100000, .empty_later = true, .gets = 5,
       .ranges = {"", r1, r1, r1, r1}, .slept = {1, 2, 4}, .line = "the reply ended early"},
      {.name = "over the cap", .max_bytes = 200000, .gets = 1, .ranges = {""},
       .line = "the reply is larger than 200000 bytes"},
  };
  for (const Script& c : cases) Check(c, size_t(&c - cases));
}

}  // namespace resume
