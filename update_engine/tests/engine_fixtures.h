#pragma once
// Fixtures of the engine tests: signed descriptions, files in the sandbox's repository folders,
// and a message pump for the test's own thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fs_helpers.h"
#include "platform/base/sandbox.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"
#include "platform/messages/messages.h"
#include "tests/support/fixture_signer.h"
#include "tests/support/temp_dir.h"
#include "update_engine/settings/repository_layout.h"

namespace engine_test {

// A pause of the engine's server requests and selection that returns at once.
inline void NoPause(unsigned, HANDLE) {}

struct Description {
    std::string fullName;  // UTF-8, as the XML holds it
    int format = 2;        // 1: a version-2 description, 2: version 3
    bool hidden = false;
    std::string title = "T";
};

// The package_info XML of a description.
inline std::string DescriptionXml(const Description& d) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package_info";
    if (d.format == 2) xml += " version=\"3\"";
    xml += "><full_name>" + d.fullName + "</full_name>";
    if (d.format == 2) xml += "<file_name>" + d.fullName + ".msiz</file_name>";
    xml += "<title>" + d.title +
           "</title><issue>1</issue><author>A</author><data_size>10</data_size>"
           "<description>D</description>";
    if (d.hidden) {
        xml += d.format == 2 ? "<categories><category id=\"Hidden\" description=\"h\"/></categories>"
                             : "<categories><category catid=\"000000Hidden\">h</category></categories>";
    }
    return xml + "</package_info>\n";
}

inline std::string SignedDescription(const Description& d) { return orvo_test::SignWithTestKey(DescriptionXml(d)); }

inline std::string OsPathOf(const std::wstring& path) { return platform::OsPath(path); }

// Writes a file into a repository folder (a wide folder ending in a backslash) whole: it is
// written beside the folder and renamed into place, so a watcher of the folder, however late the
// writer runs, never reads it half-written.
inline void PutFile(const std::wstring& folder, const std::string& utf8Name, const std::string& bytes) {
    const std::string base = OsPathOf(folder);
    std::string flat = utf8Name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string staging = base.substr(0, base.size() - 1) + ".staging-" + flat;
    const std::string target = base + utf8Name;
    orvo_test::WriteFileBytes(staging, bytes);
    platform::EnsureDirectory(target.substr(0, target.find_last_of('/')));
    if (std::rename(staging.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot move " + staging);
}

inline void PutInfo(const std::string& fullName, int format = 2) {
    Description d;
    d.fullName = fullName;
    d.format = format;
    PutFile(UpdateUtil::GetInfoDir(), fullName + ".info", SignedDescription(d));
}

// An installed package: a signed .mark description in the installed folder.
inline void PutMark(const std::string& fullName, const std::string& file = std::string()) {
    Description d;
    d.fullName = fullName;
    PutFile(UpdateUtil::GetInstalledDir(), (file.empty() ? fullName : file) + ".mark", SignedDescription(d));
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> FilesIn(const std::wstring& folder) {
    std::vector<std::string> names;
    for (const auto& entry : EnumFiles::EnumSubFiles(folder + L"*", EnumFiles::FilesOnly)) {
        names.push_back(platform::Utf16ToUtf8(std::wstring(entry.name)));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the named manual-reset event (made when missing), for another process of the test.
inline bool SignalNamed(const wchar_t* name) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, name);
    const bool ok = e && SetEvent(e);
    if (e) CloseHandle(e);
    return ok;
}

// Waits up to ms for the named manual-reset event (made when missing); whether it was set.
inline bool WaitNamed(const wchar_t* name, DWORD ms = 30000) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, name);
    const bool ok = e && WaitForSingleObject(e, ms) == WAIT_OBJECT_0;
    if (e) CloseHandle(e);
    return ok;
}

// Dispatches what is queued for this thread now.
inline void PumpPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Dispatches this thread's messages until done() holds or the limit passes (a guard against a
// hang, not a timing assertion); the result of done().
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        PumpPending();
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace engine_test
