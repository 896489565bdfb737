// The task status query and the poller that waits for a task to complete.
#pragma once

#include "utils/expected.h"
#include <string>

#include "api/api.h"
#include "options/options.h"
#include "utils/utils.h"

namespace poller {

/// One status query (retried once after 2 s of `clock` when no reply arrives): the report, or
/// the error text.
utils::Expected<api::PackData, std::string> GetPackData(const std::string& url, const std::string& task_id,
                                                      const std::string& akey, const utils::Clock& clock);
/// Polls until the task completes or the clamped `E.Timeout` passes. 0 with the report in
/// `out` when complete; 20 when still running at the end (logged); 16 when a query failed. Waits
/// on `clock`.
int fetchProtectResult(options::Options& E, api::PackData* out, const utils::Clock& clock);

}  // namespace poller
