#include "exitcode/exitcode.h"

namespace exitcode {

const std::map<std::string, int>& MessageCode() {
  // Exact refusal texts of the service; 16 is the client's own and is not a refusal.
  static const std::map<std::string, int> table = {
      {"user status error", 8},     {"user group error", 9},   {"check sign error", 10},
      {"parse package failed", 11}, {"open file error", 12},   {"create job failed", 13},
      {"upload file failed", 14},   {"file is missing", 15},   {"certificate error", 17},
      {"has protected", 18},
  };
  return table;
}

}  // namespace exitcode
