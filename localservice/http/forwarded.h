// Who asked: the connection's peer, or, when that peer is a trusted front, the address the front
// forwarded in X-Forwarded-For.
#pragma once

#include <string>
#include <vector>

namespace ls {

/// The client of a request from `peer` with X-Forwarded-For `forwarded` (empty: none): the last
/// address of `forwarded` when `peer` is one of `fronts`, otherwise `peer`.
std::string ClientAddress(const std::string& peer, const std::string& forwarded, const std::vector<std::string>& fronts);

}  // namespace ls
