#pragma once
// Folders and file names of the local update repository. Everything lives under one base, the
// common application-data folder of the machine followed by one backslash; folders end in a
// backslash except the statistics upload folder. The folders marked "created" are made with
// their missing parents whenever they are asked for and do not exist (a failure throws the
// error of unicore::fs::create_directories). When the common application-data folder cannot be
// found, every operation throws unicore::exception instead of falling back to the file-system
// root. Package file names pass the shared package-name check (unicore::exception) before they
// become part of a path.
#include <string>

#include "server_access/protocol/package_name.h"
#include "statistics/stat_dirs.h"

namespace UpdateUtil {

// Relative folder texts: "Nubo\Stat\", "Nubo\NuboUpdate\StatUL", "Nubo\NuboUpdate\".
std::wstring StatFolderName();
std::wstring StatUploadFolderName();
std::wstring UpdateFolderName();

// ".sign", ".part", ".delta", ".msiz", ".msi".
std::wstring GetSignExtension();
std::wstring GetPartExtension();
std::wstring GetDeltaExtension();
std::wstring GetMsizExtension();
std::wstring GetMsiExtension();

// The base folder (NUL-terminated, ending in a backslash), looked up once per process.
const wchar_t* GetCommonAppDataDir();

std::wstring GetUpdateDir();         // base + "Nubo\NuboUpdate\"; created
std::wstring GetRepositoryDir();     // base + "Nubo\NuboUpdate\Repository\"; created
std::wstring GetInfoDir();           // repository + "Info\"; created
std::wstring GetInstallDir();        // repository + "Install\"; created
std::wstring GetSignDir();           // repository + "Sign\"; created
std::wstring GetInstalledDir();      // update folder + "Installed\"; created
std::wstring GetTempDir();           // update folder + "Temp\"; created
std::wstring GetLogDir();            // base + "Nubo\NuboUpdate\Log\"; created
std::wstring GetInfoListPath();      // update folder + "infolist"
std::wstring GetStatDir();           // base + "Nubo\Stat\"; never created
std::wstring GetStatUploadDir();     // base + "Nubo\NuboUpdate\StatUL"; never created
std::wstring GetDownloadsLogPath();  // log folder + "downloads_log.txt"

// The statistics folders of the upload: GetStatUploadDir, then GetStatDir.
Stat::StatDirs GetStatDirs();

// Full name + ".delta" for a delta package, else full name + ".msiz".
std::wstring GetPackageFileName(const UpdateServerLib::V3::PackageParsedName& name);
// Temp folder + GetPackageFileName.
std::wstring GetTempPackagePath(const UpdateServerLib::V3::PackageParsedName& name);
// GetTempPackagePath + ".part" (a download in progress).
std::wstring GetTempPartPath(const UpdateServerLib::V3::PackageParsedName& name);
// Temp folder + target full name + ".msi".
std::wstring GetTempMsiPath(const UpdateServerLib::V3::PackageParsedName& name);
// Target full name + ".sign".
std::wstring GetSignFileName(const UpdateServerLib::V3::PackageParsedName& name);
// Sign folder + GetSignFileName.
std::wstring GetSignPath(const UpdateServerLib::V3::PackageParsedName& name);
// Log folder + target full name + ".log".
std::wstring GetPackageLogPath(const UpdateServerLib::V3::PackageParsedName& name);
// The save_path folder of the update settings (created when absent; a backslash added when it
// ends in none) + target full name + ".msi". Throws unicore::exception when no save path is set.
std::wstring GetSavedMsiPath(const UpdateServerLib::V3::PackageParsedName& name);

}  // namespace UpdateUtil
