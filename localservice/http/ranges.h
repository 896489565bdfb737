// The Range header of a request: the byte ranges it asks for.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ls {

/// One range as sent: {first, last}, -1 where a bound is left out ("500-" or "-500").
using ByteRange = std::pair<int64_t, int64_t>;

/// The ranges of a "bytes=" Range value; empty when there is none or the value is malformed
/// (a malformed Range is ignored and the whole file sent).
std::vector<ByteRange> ParseRanges(std::string_view value);

}  // namespace ls
