/*
 * Unlinks the hive file of each root key, ignoring failures such as a missing file, then lifts the
 * read-only hook.
 */
#include "tests/support/registry_reset.h"

#include <unistd.h>

#include "platform/registry/registry.h"

namespace orvo_test {

void ResetRegistry() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
        unlink(platform::RegistryHivePath(root).c_str());
    }
    platform::SetRegistryMachineReadOnly(false);
}

}  // namespace orvo_test
