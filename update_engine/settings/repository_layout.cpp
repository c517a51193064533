/*
 * Builds the folder and file paths of the local update repository as plain strings. The paths
 * under the application-data folder start from one base text, looked up in the shell once and kept
 * in a static buffer that the threads of the process share. Folder functions nest: each appends
 * its part to a parent and may create the result on disk. Functions that take a package name check
 * that name first and only then ask for a folder.
 */
#include "update_engine/settings/repository_layout.h"

#include <atomic>
#include <cwchar>
#include <mutex>

#include "common/exceptions.h"
#include "common/fs_path.h"
#include "platform/files/folders.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/settings/registry_helper.h"

namespace UpdateUtil {

namespace {

// Counted in wchar_t, with room for the added backslash and the NUL, so the longest folder that
// fits has 458 characters.
const size_t kBaseBufferSize = 460;

// Written once under BaseMutex and not changed after g_baseDone turns true, so the pointer handed
// out stays valid and can be read without the lock.
wchar_t g_base[kBaseBufferSize];
std::atomic<bool> g_baseDone{false};

// The mutex is created on first use and never deleted, so it works during static initialisation
// and still exists while other statics are destroyed at exit.
std::mutex& BaseMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The common application-data folder, or "" when the shell cannot name it.
std::wstring LookUpCommonAppData() {
    LPITEMIDLIST idList = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_APPDATA, &idList)) || !idList) return std::wstring();
    wchar_t path[MAX_PATH] = {0};
    const BOOL converted = SHGetPathFromIDListW(idList, path);
    IMalloc* allocator = nullptr;
    if (SUCCEEDED(SHGetMalloc(&allocator)) && allocator) {
        // The shell allocated the id list, so its own allocator must free it. The path is already
        // copied into the local buffer by now.
        allocator->Free(idList);
        allocator->Release();
    }
    return converted ? std::wstring(path) : std::wstring();
}

// Creates the folder with its parents when it does not exist.
std::wstring Ensured(const std::wstring& folder) {
    // Returns its argument unchanged, trailing backslash included, so that callers can append the
    // next part directly.
    if (!PathFileExistsW(folder.c_str())) unicore::fs::create_directories(folder);
    return folder;
}

// Turns the pointer into a std::wstring so that + joins texts. The exception of a failed lookup
// passes through to the caller.
std::wstring Base() { return GetCommonAppDataDir(); }

// The package's full name after the shared package-name check (which covers its target name).
std::wstring CheckedFullName(const UpdateServerLib::V3::PackageParsedName& name) {
    UpdateServerLib::CheckPackageFullName(name.GetFullName());
    return name.GetFullNameW();
}

std::wstring CheckedTargetName(const UpdateServerLib::V3::PackageParsedName& name) {
    // The check takes the full name even though the target name is returned, since it covers both.
    UpdateServerLib::CheckPackageFullName(name.GetFullName());
    return GetTargetFullName(name);
}

}  // namespace

std::wstring StatFolderName() { return L"Nubo\\Stat\\"; }
std::wstring StatUploadFolderName() { return L"Nubo\\NuboUpdate\\StatUL"; }
std::wstring UpdateFolderName() { return L"Nubo\\NuboUpdate\\"; }

std::wstring GetSignExtension() {
    static const std::wstring extension = L".sign";
    return extension;
}
std::wstring GetPartExtension() {
    static const std::wstring extension = L".part";
    return extension;
}
std::wstring GetDeltaExtension() {
    static const std::wstring extension = L".delta";
    return extension;
}
std::wstring GetMsizExtension() {
    static const std::wstring extension = L".msiz";
    return extension;
}
std::wstring GetMsiExtension() {
    static const std::wstring extension = L".msi";
    return extension;
}

const wchar_t* GetCommonAppDataDir() {
    // The acquire load pairs with the release store below: a thread that reads true also sees the
    // finished text in g_base.
    if (g_baseDone.load(std::memory_order_acquire)) return g_base;
    std::lock_guard<std::mutex> lock(BaseMutex());
    // Asked again under the lock, because another thread may have filled the buffer while this one
    // waited. The mutex gives the ordering, so a relaxed load is enough.
    if (!g_baseDone.load(std::memory_order_relaxed)) {
        const std::wstring folder = LookUpCommonAppData();
        // Without the folder the base would be the root of the file system: refuse instead, and
        // try the lookup again at the next request.
        if (folder.empty() || folder.size() + 2 > kBaseBufferSize) {
            throw unicore::exception("The common application data folder cannot be found");
        }
        // For "C:\ProgramData", 14 characters, the text fills indexes 0 to 13, the backslash goes
        // to 14 and the NUL to 15.
        std::wmemcpy(g_base, folder.c_str(), folder.size());
        g_base[folder.size()] = L'\\';
        g_base[folder.size() + 1] = 0;
        // Must stay the last step: set earlier, it would let readers on the lock-free path see a
        // half-written base.
        g_baseDone.store(true, std::memory_order_release);
    }
    return g_base;
}

std::wstring GetUpdateDir() { return Ensured(Base() + UpdateFolderName()); }
// Needs no earlier call of GetUpdateDir, as missing parents are created along with the folder.
std::wstring GetRepositoryDir() { return Ensured(Base() + UpdateFolderName() + L"Repository\\"); }
std::wstring GetInfoDir() { return Ensured(GetRepositoryDir() + L"Info\\"); }
std::wstring GetInstallDir() { return Ensured(GetRepositoryDir() + L"Install\\"); }
std::wstring GetSignDir() { return Ensured(GetRepositoryDir() + L"Sign\\"); }
std::wstring GetInstalledDir() { return Ensured(GetUpdateDir() + L"Installed\\"); }
std::wstring GetTempDir() { return Ensured(GetUpdateDir() + L"Temp\\"); }
std::wstring GetLogDir() { return Ensured(Base() + UpdateFolderName() + L"Log\\"); }
std::wstring GetInfoListPath() { return GetUpdateDir() + L"infolist"; }
std::wstring GetStatDir() { return Base() + StatFolderName(); }
std::wstring GetStatUploadDir() { return Base() + StatUploadFolderName(); }
std::wstring GetDownloadsLogPath() { return GetLogDir() + L"downloads_log.txt"; }

Stat::StatDirs GetStatDirs() { return Stat::StatDirs(GetStatUploadDir(), GetStatDir()); }

std::wstring GetPackageFileName(const UpdateServerLib::V3::PackageParsedName& name) {
    return CheckedFullName(name) + (name.IsDelta() ? GetDeltaExtension() : GetMsizExtension());
}

std::wstring GetTempPackagePath(const UpdateServerLib::V3::PackageParsedName& name) {
    // Built before GetTempDir is called, so a name that fails the check throws before any folder
    // is created. The functions below keep the same order.
    const std::wstring file = GetPackageFileName(name);
    return GetTempDir() + file;
}

std::wstring GetTempPartPath(const UpdateServerLib::V3::PackageParsedName& name) {
    return GetTempPackagePath(name) + GetPartExtension();
}

std::wstring GetTempMsiPath(const UpdateServerLib::V3::PackageParsedName& name) {
    const std::wstring target = CheckedTargetName(name);
    return GetTempDir() + target + GetMsiExtension();
}

std::wstring GetSignFileName(const UpdateServerLib::V3::PackageParsedName& name) {
    // Does not ask IsDelta, unlike GetPackageFileName: the file name depends on the target full
    // name alone.
    return CheckedTargetName(name) + GetSignExtension();
}

std::wstring GetSignPath(const UpdateServerLib::V3::PackageParsedName& name) {
    const std::wstring file = GetSignFileName(name);
    return GetSignDir() + file;
}

std::wstring GetPackageLogPath(const UpdateServerLib::V3::PackageParsedName& name) {
    const std::wstring target = CheckedTargetName(name);
    return GetLogDir() + target + L".log";
}

std::wstring GetSavedMsiPath(const UpdateServerLib::V3::PackageParsedName& name) {
    const std::wstring target = CheckedTargetName(name);
    std::wstring folder = RegistryHelper::GetSavePath();
    if (folder.empty()) throw unicore::exception("No folder for saved packages is set");
    // back() needs a non-empty text, which the throw above guarantees. "D:\Save" becomes
    // "D:\Save\", while "D:/Save/" stays as it is.
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return Ensured(folder) + target + GetMsiExtension();
}

}  // namespace UpdateUtil
