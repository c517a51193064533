#pragma once
// The framework's registry key class: a key held open in m_hKey, closed by Close and by the
// destructor. Made with a transaction (registry.h), every key it opens or creates belongs to that
// transaction. Every operation returns the registry's Win32 error number.
#include "platform/registry/registry.h"

class CRegKey {
public:
    CRegKey() noexcept = default;
    explicit CRegKey(HANDLE transaction) noexcept : m_hTransaction(transaction) {}
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    operator HKEY() const noexcept { return m_hKey; }

    // Opens the key or creates it with its missing parents; the key held before is closed.
    LSTATUS Create(HKEY parent, LPCWSTR keyName, LPWSTR keyClass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                   REGSAM samDesired = KEY_READ | KEY_WRITE, _SECURITY_ATTRIBUTES* securityAttributes = nullptr,
                   LPDWORD disposition = nullptr) noexcept {
        HKEY key = nullptr;
        const LSTATUS status =
            m_hTransaction ? RegCreateKeyTransactedW(parent, keyName, 0, keyClass, options, samDesired,
                                                     securityAttributes, &key, disposition, m_hTransaction, nullptr)
                           : RegCreateKeyExW(parent, keyName, 0, keyClass, options, samDesired, securityAttributes,
                                             &key, disposition);
        return Attach(status, key);
    }

    // Opens an existing key; the key held before is closed.
    LSTATUS Open(HKEY parent, LPCWSTR keyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept {
        HKEY key = nullptr;
        const LSTATUS status =
            m_hTransaction ? RegOpenKeyTransactedW(parent, keyName, 0, samDesired, &key, m_hTransaction, nullptr)
                           : RegOpenKeyExW(parent, keyName, 0, samDesired, &key);
        return Attach(status, key);
    }

    LSTATUS Close() noexcept {
        if (!m_hKey) return ERROR_SUCCESS;
        const LSTATUS status = RegCloseKey(m_hKey);
        m_hKey = nullptr;
        return status;
    }

    // A REG_SZ value, its terminating NUL stored with it.
    LSTATUS SetStringValue(LPCWSTR valueName, LPCWSTR value) noexcept {
        if (!value) return ERROR_INVALID_PARAMETER;
        DWORD length = 0;
        while (value[length]) ++length;
        return RegSetValueExW(m_hKey, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              (length + 1) * static_cast<DWORD>(sizeof(wchar_t)));
    }

    // Deletes the subkey keyName with everything below it.
    LSTATUS RecursiveDeleteKey(LPCWSTR keyName) noexcept {
        if (!keyName || !*keyName) return ERROR_INVALID_PARAMETER;
        return RegDeleteTreeW(m_hKey, keyName);
    }

    HKEY m_hKey = nullptr;
    HANDLE m_hTransaction = nullptr;

private:
    LSTATUS Attach(LSTATUS status, HKEY key) noexcept {
        if (status != ERROR_SUCCESS) return status;
        Close();
        m_hKey = key;
        return ERROR_SUCCESS;
    }
};
