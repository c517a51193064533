#pragma once
// The statistics upload as the request sets take it: Stat::UploadStatistics over the
// repository's statistics folders. The engine injects it into its server connection.
#include "server_access/servers/server_request_sets.h"

namespace UpdateUtil {

// Never throws, except a thread interruption; without the common application-data folder it
// logs and does nothing.
StatUploadFunction MakeStatisticsUpload();

}  // namespace UpdateUtil
