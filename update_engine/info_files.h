#pragma once
// The local package descriptions: every signed .info file of the repository's info folder,
// verified and parsed, by package name. Logs under "InfoFiles".
#include <map>
#include <memory>
#include <string>

#include "common/sign_verifier.h"
#include "server_access/info_file.h"

namespace UpdateUtil {

// Package name (the name part of the full name) -> its description.
typedef std::map<std::string, UpdateServerLib::V3::InfoFile> InfoFilesMap;
typedef std::shared_ptr<const InfoFilesMap> InfoFilesMapPtr;

// A new map of the folder's "*.info" entries (the info folder, GetInfoDir, by default). Hidden
// packages are left out; of two descriptions of one package name the higher version stays (the
// first met on equal versions), logged as an ERROR "Two info files: new (<full name>) old
// (<full name>)". An entry that cannot be opened, verified or parsed (a folder named *.info
// too) is logged as an ERROR "Bad info file: <entry name>" and left where it is. Never throws
// for a bad file; changes no file.
InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier);
InfoFilesMapPtr LoadInfoFiles(const SignUtility::CSignVerifier& verifier, const std::wstring& folder);

}  // namespace UpdateUtil
