#pragma once
// One run of a catalog synchronisation: the server's info list is saved as the "infolist"
// file, the local descriptions that the server no longer lists (or that belong to the other
// protocol generation) are deleted, and the missing or newer ones are fetched. Logs under
// "InfoSync".
//
// Every name from the server passes the shared package-name check before any path is built
// (a refused name is logged and skipped); version-3 names (UTF-8) are brought to the ANSI form
// of the descriptions (a name with characters outside it is refused the same way). Fetched
// descriptions are staged in a folder of their own (removed however the run ends), each at most
// kSmallFileLimit long, and verified (signature, and the signed name equals the one asked for;
// a description that fails is logged and skipped, and its package keeps the description it
// has); a version-3 name no file can be made for is logged and skipped. Only when every fetch
// has succeeded are the staged ones flushed to the disk, the stale descriptions deleted and the
// staged ones renamed into the info folder, which is flushed with the last rename. The
// "infolist" file, whose time says when the catalog was synchronised, is removed when the run
// starts and written last: a failed, stopped or killed run leaves the info folder as it was and
// no list, so the synchronisation is due again.
#include <string>
#include <unordered_set>
#include <vector>

#include "update_engine/catalog/catalog_context.h"
#include "update_engine/catalog/info_files.h"
#include "update_engine/catalog/server_sync.h"

namespace UpdateUtil {

// "<rv_il full_name=\"NAME\" />\n" per name, in order.
std::string MakeInfoListText(const std::vector<std::string>& names);
// Writes the text to the infolist path (GetInfoListPath) with SafeWriteFile; throws
// unicore::exception "Can't save infolist." when that fails, also when only the flush of its
// folder failed: the list is then removed, so that the synchronisation stays due.
void WriteInfoList(const std::vector<std::string>& names);

// The folder a synchronisation stages its fetched descriptions in: Temp\InfoSync\.
std::wstring GetInfoSyncStagingDir();
// Removes a staging folder that a killed run left (call it only while holding the update lock).
void RemoveLeftoverInfoSyncStaging();

// The names that pass the shared check and parse as full names, version-3 names converted from
// UTF-8 to ANSI; the others are logged and left out. given, when not null, receives the accepted names as the
// server gave them.
std::vector<std::string> AcceptListedNames(const std::vector<std::string>& names, int protocolKind,
                                           std::vector<std::string>* given = nullptr);

// The local descriptions to delete: those of another format than the protocol (format 1 for
// version 2, 2 for version 3) or whose full name is not listed (byte for byte).
std::vector<const UpdateServerLib::V3::InfoFile*> CollectStaleInfoFiles(const InfoFilesMap& local,
                                                                        const std::vector<std::string>& listed,
                                                                        int protocolKind);
// The listed names to fetch, in list order: no local description of the package name (those in
// leaving count as gone), or a higher listed version. Throws the parser's error for a name that
// is no full name.
std::vector<std::string> CollectInfoFilesToFetch(
    const InfoFilesMap& local, const std::vector<std::string>& listed,
    const std::unordered_set<const UpdateServerLib::V3::InfoFile*>& leaving);

class InfoSyncRemote {
public:
    InfoSyncRemote(ICatalogContext& root, HANDLE stopEvent) : root(root), stopEvent(stopEvent) {}

    // Throws on every failure; InfoFolderBusy when the info folder stays held elsewhere beyond
    // kInfoFolderChangeWait.
    KnownServerPackages Run();
    // Whether the run has begun to change the info folder (what it did there stands, also when
    // it then failed).
    bool ChangedFolder() const { return changedFolder; }

private:
    // Fetches names (packages: the package name of each) into the staging folder; returns the
    // descriptions of the staged files that verified, flushed, with their paths index for index.
    std::vector<UpdateServerLib::V3::InfoFile> FetchInfoFiles(const std::vector<std::string>& names,
                                                              const std::vector<std::string>& packages,
                                                              const std::wstring& staging,
                                                              std::vector<std::wstring>& paths);
    // The staged descriptions of what was asked for (package names), as the bundle reader
    // handed them over.
    std::vector<UpdateServerLib::V3::InfoFile> FetchInfoFilesV2(const std::vector<std::string>& packages,
                                                                const std::wstring& staging,
                                                                const std::unordered_set<std::string>& asked);
    void FetchInfoFilesV3(const std::vector<std::string>& names, const std::wstring& staging);
    // The staged version-3 descriptions that verify and describe what was asked for (full names).
    std::vector<UpdateServerLib::V3::InfoFile> VerifyStaged(const std::wstring& staging,
                                                            const std::unordered_set<std::string>& asked);

    ICatalogContext& root;
    HANDLE stopEvent;
    bool changedFolder = false;
};

}  // namespace UpdateUtil
