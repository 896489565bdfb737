// The task status query and the poller that waits for a task to complete.
#pragma once

#include <string>

#include "api/api.h"
#include "options/options.h"

namespace poller {

/// One status query (retried once after 2 s when no reply arrives); false with `err`.
bool GetPackData(const std::string& url, const std::string& task_id, const std::string& akey,
                 api::PackData* out, std::string* err);
/// Polls until the task completes or the clamped `E.Timeout` passes. 0 with the report in
/// `out` when complete; 20 when still running at the end (logged); 16 when a query failed.
int fetchProtectResult(options::Options& E, api::PackData* out);

}  // namespace poller
