/*
 * Builds a map of package descriptions from the *.info files of a folder. Each entry is read in
 * its own guarded step, and Keep settles which of two descriptions of one package stays. The
 * finished map is handed out as a pointer to const, so its readers can share it.
 */
#include "update_engine/info_files.h"

#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/strings.h"
#include "update_engine/repository_layout.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"InfoFiles";

using UpdateServerLib::V3::InfoFile;

void Keep(InfoFilesMap& map, InfoFile&& file) {
    const std::string& name = file.GetParsedName().GetName();
    auto kept = map.find(name);
    if (kept == map.end()) {
        map.emplace(name, std::move(file));
        return;
    }
    // Logged before the assignment below, which would overwrite the old full name.
    OrvoLog::Log<2>(kCategory) << "Two info files: new (" << file.GetPackageInfo().fullName << ") old ("
                               << kept->second.GetPackageInfo().fullName << ")";
    // Strictly greater: after version 2, another 2 or a 1 is dropped and a 3 replaces it, whatever
    // the order of the entries.
    if (file.GetParsedName().GetVersion() > kept->second.GetParsedName().GetVersion()) {
        kept->second = std::move(file);
    }
}

}  // namespace

InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier) {
    return LoadInfoFiles(verifier, GetInfoDir());
}

InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, const std::wstring& folder) {
    auto map = std::make_shared<InfoFilesMap>();
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*.info", EnumFiles::AllEntries)) {
        // The record names the file only; the reason is traced before it.
        const bool read = OrvoCommon::Attempt<std::exception>(kCategory, L"read an info file", [&] {
            const std::string path = WideToAnsi(folder + entry.name);
            InfoFile file(path, static_cast<uint32_t>(entry.size), verifier, false);
            // Hidden packages are dropped before Keep, so they neither displace a visible one of
            // the same name nor cause a duplicate record.
            if (!UpdateServerLib::V3::IsPackageOfKind(file.GetPackageInfo(), UpdateServerLib::V3::KindHidden)) {
                Keep(*map, std::move(file));
            }
        });
        if (!read) OrvoLog::Log<2>(kCategory) << L"Bad info file: " << std::wstring(entry.name);
    }
    return map;
}

}  // namespace UpdateUtil
