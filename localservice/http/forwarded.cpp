// Who asked, behind a trusted front: the last X-Forwarded-For entry is the one the front added
// itself; earlier entries come from the client and prove nothing.
#include "http/forwarded.h"

#include <algorithm>

namespace ls {

std::string ClientAddress(const std::string& peer, const std::string& forwarded, const std::vector<std::string>& fronts) {
  if (forwarded.empty() || std::find(fronts.begin(), fronts.end(), peer) == fronts.end()) return peer;
  std::string last = forwarded.substr(forwarded.rfind(',') == std::string::npos ? 0 : forwarded.rfind(',') + 1);
  const std::size_t b = last.find_first_not_of(" \t");
  const std::size_t e = last.find_last_not_of(" \t");
  if (b == std::string::npos) return peer;
  last = last.substr(b, e - b + 1);
  // Only an address: anything else would be the front's fault, and is not trusted.
  if (last.size() > 45 || last.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return peer;
  return last;
}

}  // namespace ls
