/*
 * Supplies the statistics upload as a callable that finds the folders and then runs the upload.
 */
#include "update_engine/statistics_upload.h"

#include "common/log.h"
#include "statistics/stat_upload.h"
#include "update_engine/settings/repository_layout.h"

namespace UpdateUtil {

StatUploadFunction MakeStatisticsUpload() {
    return [](const AtlHttpClient::up_server_descr& server, HANDLE stopEvent, bool oldUpload) {
        Stat::StatDirs dirs;
        try {
            // Looked up at each call, so an upload can still work after an earlier lookup failed.
            dirs = GetStatDirs();
        } catch (const std::exception& e) {
            OrvoLog::Log<2>(L"Statistics") << L"No statistics folders: " << e.what();
            return;
        }
        // Outside the try block, so only folder errors are swallowed here.
        Stat::UploadStatistics(server, dirs, stopEvent, oldUpload);
    };
}

}  // namespace UpdateUtil
