#include "tray/start_needs.h"

#include "common/registry_access.h"
#include "update_engine/engine.h"

namespace OrvoTray {

std::wstring MutexFailure(const std::wstring& name, DWORD error) {
    std::wstring failure = L"the mutex \"" + name + L"\" cannot be created: error " + std::to_wstring(error) + L" (" +
                           platform::ErrorText(error) + L")";
    const std::string problem = platform::NamedObjectProblem();
    if (!problem.empty()) failure += L"; " + platform::Utf8ToUtf16(problem);
    return failure;
}

std::wstring WhatTheStartLacks() {
    // The engine's first global object, made as the engine makes it and given up at once: its
    // namespace's folder takes objects, or the engine could take no update lock.
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    if (OrvoCommon::MakeNullDaclSecurityAttributes(attributes, descriptor)) {
        const std::wstring name = UpdateUtil::GetUpdateAccessMutexName();
        const platform::ScopedHandle probe(CreateMutexW(&attributes, FALSE, name.c_str()));
        if (!probe) return MutexFailure(name, GetLastError());
    }
    const std::string registry = platform::RegistryStoreProblem();
    if (!registry.empty()) return platform::Utf8ToUtf16(registry);
    return std::wstring();
}

}  // namespace OrvoTray
