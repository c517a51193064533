#pragma once
// A registry as a fresh test expects it: no hive files (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_CLASSES_ROOT) and HKEY_LOCAL_MACHINE writable (the read-only test hook off).
namespace orvo_test {

void ResetRegistry();

}  // namespace orvo_test
