#pragma once
// The statistics upload: posts the containers that earlier runs left in the upload folder, then
// merges the statistics folder's database-usage files into "_All_DBs.xml", its
// organisation-view files into "_All_Orgs.bin" and each group of extensible files (by the first
// part of "xs_new_<first>_<second>.xstat"; one pass per data structure) into
// "_All_XS_<n>.xstat", packs the gzip form of every result into one container, saves the
// container in the upload folder and posts it with the statistics identifier in the metadata.
//
// Every record is counted once, wherever a crash stops an upload: each step moves records
// from one kind of file to the next with a single rename, and what a killed run left is
// finished or undone under the upload lock before anything else (see RecoverInterruptedUpload
// in the source). Sources are claimed by renaming before their merge result is written under a
// temporary name and renamed into place; results are renamed for the container before it is
// written under a temporary name and renamed when whole; a container is posted only once the
// results packed into it are gone. A result left by a run that stopped early is merged with the
// new sources; one that cannot be read is kept as "<name>.damaged", and so is an extensible
// file that can never be counted (empty, or a damaged record behind a right checksum), with an
// ERROR record. Stray temporary and ".gzip" files of a killed run are removed. One upload runs
// at a time on the machine (the global mutex "Global\OrvoStatUpload", open to every account);
// an upload that finds it held returns at once with an INFO record and leaves every file for the
// next upload, so statistics never hold up what runs after them.
//
// A failed flush of a folder after a merge result or a container was renamed into place ends the
// upload once that step is finished: the result or container stands and counts, its sources are
// gone, and the next upload goes on from there.
//
// Every failure ends the upload quietly (logged) except a thread interruption, which passes out.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "server_access/http/http_requester.h"
#include "statistics/byte_streams.h"
#include "statistics/stat_dirs.h"

namespace Stat {

// Sends one container (its bytes and its file name); throws when the server did not take it.
typedef std::function<void(const ByteVector& container, const std::wstring& fileName, HANDLE stopEvent)> StatPoster;

// The protocol's statistics request: version 3 (oldUpload) POSTs to "/stat", version 2 to
// "/upload/ustat?<file name>".
StatPoster ProtocolStatPoster(const AtlHttpClient::up_server_descr& server, bool oldUpload);

void UploadStatistics(const AtlHttpClient::up_server_descr& server, const StatDirs& dirs, HANDLE stopEvent,
                      bool oldUpload);
void UploadStatistics(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent);

// The steps, for the tests. Paths are folder + "\" + name.
struct XStatFileName {
    std::wstring whole;
    std::wstring first;
    std::wstring second;
};
// false for a name without the "_" or the "." after the prefix.
bool ParseXStatFileName(const std::wstring& name, XStatFileName* out);

// "<metadata><identity><uid>ID</uid></identity>[$$DATA_STRUCTURE$$]</metadata>".
std::wstring MakeMetadataHeader(bool withDataStructure, const std::wstring& uid);

void UploadPendingFiles(const StatDirs& dirs, const StatPoster& post, HANDLE stopEvent);

// Each merges its sources with a result left earlier, writes the result and deletes the merged
// sources; true when the result exists afterwards. Throws when the result's folder cannot be
// flushed: the result then stands and its sources are gone.
bool MergeDbUsageFiles(const StatDirs& dirs, const std::wstring& header);
bool MergeOrgViewFiles(const StatDirs& dirs, const std::wstring& header);

typedef std::multimap<std::wstring, XStatFileName> XStatFiles;  // by first part, listing order
XStatFiles CollectXStatFiles(const StatDirs& dirs);
std::set<std::wstring> TakeXStatGroup(XStatFiles& files);
// One pass over a group: merges what shares the first file's data structure into it. Returns
// the target's path ("" when the pass yielded none) and leaves in group the files for the next
// pass. Throws when the target's folder cannot be flushed: the target then stands and the files
// merged into it are gone.
std::wstring MergeXStatGroup(const StatDirs& dirs, std::set<std::wstring>& group, const std::wstring& header,
                             const std::wstring& resultName);

}  // namespace Stat
