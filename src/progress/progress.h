// A byte progress bar on standard error: redrawn in place on a terminal, elsewhere (a CI log,
// a file) one plain line at each tenth and at the end.
#pragma once

#include <cstdint>
#include <string>

namespace progress {

/// One bar: its total, how far it is, and when it was last drawn.
struct Bar {
  int64_t total = 0;        ///< bytes expected
  int64_t current = 0;      ///< bytes so far
  int64_t start_ns = 0;     ///< monotonic start time
  int64_t last_draw_ns = 0; ///< monotonic time of the last drawing
  bool finished = false;    ///< drawn at 100 % and ended with a line break
  int fd = 2;               ///< where it is drawn
  bool terminal = false;    ///< `fd` is a terminal: redrawn in place
  int tenths = 0;           ///< off a terminal: tenths already written as lines
};

/// A new bar for `total` bytes; nothing is drawn until Show, Add or Finish.
Bar New(int64_t total, int fd = 2);
/// On a terminal, draws the bar as it stands (its first, empty drawing); elsewhere nothing. Called
/// once no log line is due before the first bytes, so no empty bar is left above a log line.
void Show(Bar& bar);
/// Advances by `n` bytes; on a terminal redraws at most every 65 ms, always on reaching the total;
/// elsewhere writes a line when a new tenth of the total is reached.
void Add(Bar& bar, int64_t n);
/// Draws the bar (or the plain line) at 100 % followed by a line break; nothing when already finished.
void Finish(Bar& bar);
/// The line for `current` of `total` after `elapsed_ns`, `width` columns wide (no carriage return).
std::string Render(int64_t current, int64_t total, int64_t elapsed_ns, int width);
/// The plain line for a log: percentage, sizes, rate and, until complete, the times; no bar.
std::string PlainLine(int64_t current, int64_t total, int64_t elapsed_ns);
/// Bytes in human-readable units ("1.5 MiB").
std::string HumanBytes(double bytes);

}  // namespace progress
