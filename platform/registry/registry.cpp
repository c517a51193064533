/*
 * Implements the Win32 registry calls on hives kept in memory by the hive store. A call resolves
 * its HKEY to a KeyRef, checks the rights recorded there and runs a lambda on a key tree. Reads
 * pass through WithTree, which refreshes the hive under its lock or uses a transaction's view;
 * changes pass through ApplyChange to Modify or to the transaction. Handles hold folded paths
 * instead of Key pointers, so the key is looked up again at each use and a deletion by someone
 * else shows up as an error. The handle table has its own mutex, which is released before a hive
 * is locked.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/dcheck.h"
#include "platform/base/errors.h"
#include "platform/base/handles.h"
#include "platform/registry/hive_store.h"

namespace {

using platform::registry_detail::ApiBytesOf;
using platform::registry_detail::Fold;
using platform::registry_detail::Hive;
using platform::registry_detail::HiveAt;
using platform::registry_detail::HiveFile;
using platform::registry_detail::kClasses;
using platform::registry_detail::Key;
using platform::registry_detail::kMachine;
using platform::registry_detail::kUser;
using platform::registry_detail::MachineReadOnly;
using platform::registry_detail::Modify;
using platform::registry_detail::Refresh;
using platform::registry_detail::Value;

// Rights of the security area that the key masks are made of.
constexpr DWORD kDelete = 0x00010000u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kWriteOwner = 0x00080000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
// Asking for one of these rights makes an open count as a write: it is refused on a read-only
// machine hive and rules out the key made from the environment.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;

// ---------------------------------------------------------------------------------------------
// Handles

typedef std::function<LSTATUS(Key& root, bool& changed)> Change;

// A transaction: its view of one hive (the hive as it was at the transaction's first use, with
// the transaction's changes) and those changes, replayed on the hive in one write at the commit.
class Transaction : public platform::HandleObject {
public:
    // After a commit Rollback finds nothing left to drop, so closing a committed transaction
    // leaves its result alone.
    void OnClose() override { Rollback(); }

    // Runs read(hive, root) on the view of the hive.
    template <class Read>
    LSTATUS ReadView(int hive, Read&& read) {
        std::lock_guard<std::mutex> lock(mutex_);
        Key* view = nullptr;
        LSTATUS status = ViewOf(hive, view);
        if (status != ERROR_SUCCESS) return status;
        Hive& store = HiveAt(hive);
        // The view is private to the transaction, but the callback also gets the store, from which
        // HiveTime reads the file's time; that part needs the store's lock. The store isn't
        // refreshed here, so the view stays as it was cloned.
        std::lock_guard<std::mutex> storeLock(store.mutex);
        return read(store, *view);
    }

    // Applies the change to the view and keeps it for the commit.
    LSTATUS Apply(int hive, Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        Key* view = nullptr;
        LSTATUS status = ViewOf(hive, view);
        if (status != ERROR_SUCCESS) return status;
        bool changed = false;
        // Running the change on the view at once lets later reads in the transaction see it and
        // reports errors to the call that caused them. A change that fails without touching the
        // view is forgotten and the transaction stays usable.
        status = change(*view, changed);
        if (status != ERROR_SUCCESS) {
            if (changed) broken_ = status;  // the view holds half a change: the commit fails
            return status;
        }
        // A change that left the view as it was isn't recorded, so the commit doesn't replay it.
        if (changed) changes_.push_back(std::move(change));
        return ERROR_SUCCESS;
    }

    // Replays the changes on the hive as it is now, in one write; the first change that no
    // longer applies fails the commit with its error and nothing is written. Ends the transaction.
    LSTATUS Commit() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_) return ERROR_TRANSACTION_NOT_ACTIVE;
        // Cleared before the work starts, so a failed commit ends the transaction as well and a
        // second attempt gets ERROR_TRANSACTION_NOT_ACTIVE.
        active_ = false;
        view_.reset();
        const std::vector<Change> changes = std::move(changes_);
        // A moved-from vector has no guaranteed content, hence the explicit clear.
        changes_.clear();
        if (broken_ != ERROR_SUCCESS) return broken_;
        if (changes.empty()) return ERROR_SUCCESS;
        return Modify(HiveAt(hive_), [&changes](Key& root, bool& changed) -> LSTATUS {
            for (const Change& change : changes) {
                // Each change gets its own flag because some assign it instead of only setting it.
                // With a shared flag, a created key followed by a value set to what it already
                // holds would end as "unchanged".
                bool one = false;
                const LSTATUS status = change(root, one);
                changed = changed || one;
                if (status != ERROR_SUCCESS) return status;
            }
            return ERROR_SUCCESS;
        });
    }

    // Drops the changes; false when the transaction had ended already.
    bool Rollback() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasActive = active_;
        active_ = false;
        view_.reset();
        changes_.clear();
        return wasActive;
    }

private:
    // The view of the hive, made at the first use. Caller holds mutex_.
    LSTATUS ViewOf(int hive, Key*& view) {
        if (!active_) return ERROR_TRANSACTION_NOT_ACTIVE;
        if (view_) {
            // The view and the recorded changes carry no hive number of their own, so a second
            // hive would be mixed into the first.
            if (hive != hive_) return ERROR_INVALID_PARAMETER;  // one hive per transaction
            view = view_.get();
            return ERROR_SUCCESS;
        }
        Hive& store = HiveAt(hive);
        std::lock_guard<std::mutex> storeLock(store.mutex);
        const LSTATUS status = Refresh(store);
        if (status != ERROR_SUCCESS) return status;
        // A deep copy: writes made to the hive by others afterwards don't show in the view and
        // meet the transaction's changes only at the commit.
        view_ = store.root.Clone();
        hive_ = hive;
        view = view_.get();
        return ERROR_SUCCESS;
    }

    std::mutex mutex_;  // taken before a hive's mutex, never after
    // Goes from true to false once, at the commit or the rollback, and isn't set again.
    bool active_ = true;
    // Meaningful only while view_ is set or a change has been recorded.
    int hive_ = -1;
    std::unique_ptr<Key> view_;
    std::vector<Change> changes_;
    // Not cleared once set, so the commit returns it even if later changes succeed.
    LSTATUS broken_ = ERROR_SUCCESS;
};

// What a handle stands for. Resolve copies it out of the table, so a call works without the
// table's lock, and the shared pointers keep the overlay and the transaction alive even if the
// handle is closed meanwhile.
struct KeyRef {
    int hive = 0;
    std::vector<std::wstring> path;  // folded names below the root
    DWORD access = 0;
    bool isRoot = false;
    // A read-only key that is not in the hive (the Internet Settings from the environment).
    std::shared_ptr<Key> overlay;
    // The transaction the key was opened in: it reads and changes the transaction's view.
    std::shared_ptr<Transaction> transaction;
};

// Guards both the table and the next number.
std::mutex g_handleMutex;
std::unordered_map<uintptr_t, KeyRef> g_handles;
// Numbers only go up, 0x10000, 0x10004 and so on, and a closed one isn't put back for reuse, so a
// stale handle fails the lookup instead of reaching some newer key.
uintptr_t g_nextHandle = 0x10000;

int RootHive(HKEY key) {
    if (key == HKEY_CURRENT_USER) return kUser;
    if (key == HKEY_LOCAL_MACHINE) return kMachine;
    if (key == HKEY_CLASSES_ROOT) return kClasses;
    return -1;
}

bool Resolve(HKEY key, KeyRef& out) {
    int root = RootHive(key);
    if (root >= 0) {
        // The predefined roots have no table entry and carry full access; that the machine hive
        // may be read-only is checked separately by WriteRefused.
        out = KeyRef{root, {}, KEY_ALL_ACCESS, true, nullptr, nullptr};
        return true;
    }
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end()) return false;
    out = it->second;
    return true;
}

HKEY NewHandle(KeyRef ref) {
    // isRoot means that the handle is the predefined one itself. A root opened in a transaction
    // has an empty path too, but is an ordinary table handle.
    ref.isRoot = false;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    ORVO_DCHECK(g_handles.count(value) == 0);
    g_handles[value] = std::move(ref);
    return reinterpret_cast<HKEY>(value);
}

DWORD NormalizeAccess(REGSAM sam) {
    // The bits that choose the 32-bit or 64-bit view are dropped; both lead to the same tree.
    DWORD access = sam & ~static_cast<DWORD>(KEY_WOW64_RES);
    // This becomes full access, write rights included, so on a read-only machine hive it counts as
    // a write request.
    if (access & kMaximumAllowed) access |= KEY_ALL_ACCESS;
    if (access & kGenericAll) access |= KEY_ALL_ACCESS;
    if (access & kGenericRead) access |= KEY_READ;
    if (access & kGenericExecute) access |= KEY_EXECUTE;
    if (access & kGenericWrite) access |= KEY_WRITE;
    // The generic bits have been expanded above; removing them leaves only specific rights for the
    // later tests.
    return access & ~(kMaximumAllowed | kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
}

// Asked at the open and again before a change, because a predefined root has full access without
// having been opened.
bool WriteRefused(int hive) { return hive == kMachine && MachineReadOnly(); }

// Splits a subkey path into its names (as written, not folded).
LSTATUS ParseSubKey(LPCWSTR subKey, std::vector<std::wstring>& names) {
    names.clear();
    // No path means the key of the handle itself; the caller sees an empty list.
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::wstring text(subKey);
    if (text[0] == L'\\') return ERROR_BAD_PATHNAME;
    // One trailing backslash is accepted: "A\B\" gives A and B. A second one leaves an empty last
    // name, which is refused below like the gap in "A\\B".
    if (text.back() == L'\\') text.pop_back();
    size_t start = 0;
    for (;;) {
        size_t slash = text.find(L'\\', start);
        std::wstring name = text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        for (wchar_t c : name) {
            // The hive file is text made of lines, and a line break in a name would split the
            // key's line.
            if (c == L'\r' || c == L'\n') return ERROR_INVALID_PARAMETER;
        }
        names.push_back(name);
        if (slash == std::wstring::npos) return ERROR_SUCCESS;
        start = slash + 1;
    }
}

Key* FindKey(Key& root, const std::vector<std::wstring>& foldedPath) {
    // An empty path yields the root itself.
    Key* key = &root;
    for (const std::wstring& name : foldedPath) {
        key = key->FindChild(name);
        if (!key) return nullptr;
    }
    return key;
}

void AppendFolded(std::vector<std::wstring>& path, const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) path.push_back(Fold(name));
}

FILETIME HiveTime(const Hive& hive) {
    FILETIME ft{0, 0};
    // A hive without a file has no time; zero is returned.
    if (!hive.id.exists) return ft;
    // FILETIME counts 100 ns steps from 1601, Unix time seconds from 1970, so the seconds are
    // shifted first and then scaled. One second and 500 ns after 1970 gives 116444736010000005.
    // The time is the file's, so the keys of a hive share it.
    uint64_t ticks = (static_cast<uint64_t>(hive.id.mtimeSec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(hive.id.mtimeNsec / 100);
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// A null name means the key's default value, which is kept under the empty name.
std::wstring ValueNameOf(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

void DeleteTreeContents(Key& key) { key.Clear(); }

// Runs read(hive, root) on the fresh tree (the transaction's view for a key opened in one),
// under the hive's lock.
template <class Read>
LSTATUS WithTree(const KeyRef& ref, Read&& read) {
    if (ref.transaction) return ref.transaction->ReadView(ref.hive, read);
    Hive& hive = HiveAt(ref.hive);
    std::lock_guard<std::mutex> lock(hive.mutex);
    LSTATUS status = Refresh(hive);
    if (status != ERROR_SUCCESS) return status;
    // The tree may change as soon as the lock is released, so the callback has to copy out what it
    // needs and must not keep pointers to keys or values.
    return read(hive, hive.root);
}

// WithTree for read(hive, key), key being the handle's own key (ERROR_KEY_DELETED when it is gone).
template <class Read>
LSTATUS WithKey(const KeyRef& ref, Read&& read) {
    return WithTree(ref, [&](Hive& hive, Key& root) -> LSTATUS {
        // The overlay key lives outside the tree, yet the hive is still refreshed first, so a hive
        // that can't be read fails this read too.
        if (ref.overlay) return read(hive, *ref.overlay);
        // The path is walked anew each time: a deleted key is noticed here, and one created again
        // under the same path is picked up by the old handle.
        Key* key = FindKey(root, ref.path);
        if (!key) return ERROR_KEY_DELETED;
        return read(hive, *key);
    });
}

// Whether the key at target exists below the handle's own key.
LSTATUS FindBelow(const KeyRef& ref, const std::vector<std::wstring>& target, bool& exists) {
    return WithTree(ref, [&](Hive&, Key& root) -> LSTATUS {
        // An overlay's path isn't in the tree, so its absence doesn't mean that the key was
        // deleted. The target below is a full path from the root, not one relative to the handle.
        if (!ref.overlay && !FindKey(root, ref.path)) return ERROR_KEY_DELETED;
        exists = FindKey(root, target) != nullptr;
        return ERROR_SUCCESS;
    });
}

// Makes a change: in the transaction the key was opened in, or else as one write of the hive.
LSTATUS ApplyChange(const KeyRef& ref, Change change) {
    // The transaction keeps the change after the API call has returned and runs it again on
    // another tree. A change must therefore own its paths and data by value and find its keys from
    // the root it is given.
    if (ref.transaction) return ref.transaction->Apply(ref.hive, std::move(change));
    return Modify(HiveAt(ref.hive), change);
}

std::shared_ptr<Transaction> TransactionOf(HANDLE transaction) {
    return platform::LookupHandleAs<Transaction>(transaction);
}

const wchar_t* const kInternetSettingsPath[] = {L"Software", L"Microsoft", L"Windows", L"CurrentVersion",
                                                L"Internet Settings"};

// The Internet Settings key of HKEY_CURRENT_USER as the environment gives it, for a hive that
// has none; null when the environment names no proxy.
std::shared_ptr<Key> InternetSettingsOverlay(const KeyRef& ref, const std::vector<std::wstring>& target) {
    if (ref.hive != kUser || target.size() != 5) return nullptr;
    for (size_t i = 0; i < 5; ++i) {
        // The target is folded already, so the constant is folded to match.
        if (target[i] != Fold(kInternetSettingsPath[i])) return nullptr;
    }
    std::wstring server, override;
    if (!platform::EnvironmentInternetSettings(server, override)) return nullptr;
    auto key = std::make_shared<Key>();
    key->name = L"Internet Settings";
    const DWORD enable = 1;
    key->SetValue(L"ProxyEnable", REG_DWORD, std::string(reinterpret_cast<const char*>(&enable), sizeof(enable)));
    // The NUL is part of the stored data, as SetStringValue does it for an ordinary string. The
    // key is filled when it is opened and doesn't follow later changes of the environment.
    key->SetValue(L"ProxyServer", REG_SZ, ApiBytesOf(server + L'\0'));
    // Without exceptions the value is absent, not empty.
    if (!override.empty()) key->SetValue(L"ProxyOverride", REG_SZ, ApiBytesOf(override + L'\0'));
    return key;
}

// WithKey for an open handle that has the given right.
template <class Read>
LSTATUS ReadKey(HKEY hKey, DWORD right, Read&& read) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    // One common bit is enough to pass, so right should name a single right.
    if (!(ref.access & right)) return ERROR_ACCESS_DENIED;
    return WithKey(ref, std::forward<Read>(read));
}

// A name with its NUL into a buffer of *size characters; *size becomes the name's length.
LSTATUS CopyName(const std::wstring& name, LPWSTR out, LPDWORD size) {
    ORVO_DCHECK(out != nullptr && size != nullptr);
    // The buffer needs room for the NUL, the returned length leaves it out: "Path" needs a *size
    // of 5 and sets it to 4. When the name doesn't fit, *size stays as it was.
    if (*size < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A value's data into a buffer of *dataSize bytes (data NULL: the size only); *dataSize becomes
// the data's size, also with ERROR_MORE_DATA when it does not fit.
LSTATUS CopyData(const Value& value, LPBYTE data, LPDWORD dataSize) {
    ORVO_DCHECK(!data || dataSize);
    if (!dataSize) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(value.data.size());
    // Nothing is copied when the data doesn't fit; the caller can allocate the returned size and
    // ask again.
    if (data && *dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (data && size) std::memcpy(data, value.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The API

namespace {

// RegOpenKeyExW, in the transaction when one is given.
LSTATUS OpenKey(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, PHKEY result, std::shared_ptr<Transaction> transaction) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    // When none is given, ref keeps the transaction of hKey, so a subkey opened the plain way from
    // a transacted key stays inside that transaction.
    if (transaction) ref.transaction = std::move(transaction);
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    DWORD access = NormalizeAccess(samDesired);
    if ((access & kWriteRights) && WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    // A root opened as itself needs no table entry. In a transaction it does, since the predefined
    // handle can't carry the transaction.
    if (names.empty() && ref.isRoot && !ref.transaction) {
        *result = hKey;
        return ERROR_SUCCESS;
    }
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);
    bool exists = false;
    status = FindBelow(ref, target, exists);
    if (status == ERROR_SUCCESS && !exists) status = ERROR_FILE_NOT_FOUND;
    // The environment stands in only for a key that is missing and asked for without write rights;
    // a key present in the hive wins. Below an overlay it isn't tried again, so subkeys there are
    // simply not found.
    if (status == ERROR_FILE_NOT_FOUND && !(access & kWriteRights) && !ref.overlay) {
        ref.overlay = InternetSettingsOverlay(ref, target);
        if (ref.overlay) status = ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) return status;
    ref.path = std::move(target);
    // The new handle gets the rights that were asked for, whatever the parent handle had.
    ref.access = access;
    *result = NewHandle(std::move(ref));
    return ERROR_SUCCESS;
}

// RegCreateKeyExW, in the transaction when one is given.
LSTATUS CreateKey(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, PHKEY result, LPDWORD disposition,
                  std::shared_ptr<Transaction> transaction) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    // As in OpenKey, ref otherwise keeps the transaction of hKey.
    if (transaction) ref.transaction = std::move(transaction);
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    DWORD access = NormalizeAccess(samDesired);
    // Kept for the second test below: creating a missing key is a write even if the caller asks
    // only for KEY_READ.
    const bool refused = WriteRefused(ref.hive);
    if ((access & kWriteRights) && refused) return ERROR_ACCESS_DENIED;
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);

    bool exists = false;
    status = FindBelow(ref, target, exists);
    if (status != ERROR_SUCCESS) return status;
    // Set by the change (again when a commit replays it, by then unread).
    const auto created = std::make_shared<bool>(false);
    if (!exists) {
        // The right to create belongs to the handle passed in, not to the rights asked for the new
        // key.
        if (refused || !(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // The base path is folded for lookup, while names keep the caller's spelling, which a new
        // key takes as its name.
        status = ApplyChange(ref, [base = ref.path, names, created](Key& root, bool& changed) -> LSTATUS {
            Key* key = FindKey(root, base);
            if (!key) return ERROR_KEY_DELETED;
            for (const std::wstring& name : names) {
                // The hive was unlocked since FindBelow, so another caller may have created some
                // or all of the path. Each step therefore looks again: for "A\B\C" with A present,
                // B and C are created, and if all three are there by now nothing changes.
                Key* child = key->FindChild(Fold(name));
                if (!child) {
                    child = key->AddChild(name);
                    changed = true;
                }
                key = child;
            }
            *created = changed;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
    }
    // Based on what the change did, not on the earlier check, so a caller that lost the race gets
    // REG_OPENED_EXISTING_KEY.
    if (disposition) *disposition = *created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (names.empty() && ref.isRoot && !ref.transaction) {
        *result = hKey;
        return ERROR_SUCCESS;
    }
    ref.path = std::move(target);
    ref.access = access;
    *result = NewHandle(std::move(ref));
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
    ORVO_DCHECK(options == 0);  // no link keys
    return OpenKey(hKey, subKey, samDesired, result, nullptr);
}

// Class, options and security attributes are accepted and ignored; the tree has no place for them.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD, REGSAM samDesired,
                        const _SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    ORVO_DCHECK(reserved == 0);
    return CreateKey(hKey, subKey, samDesired, result, disposition, nullptr);
}

LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result,
                              HANDLE transaction, LPVOID) {
    ORVO_DCHECK(options == 0);  // no link keys
    auto held = TransactionOf(transaction);
    if (!held) return ERROR_INVALID_HANDLE;
    // The new key handle shares ownership of the transaction object. Once the transaction has
    // ended, using the key gives ERROR_TRANSACTION_NOT_ACTIVE, not access to the hive itself.
    return OpenKey(hKey, subKey, samDesired, result, std::move(held));
}

LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD, REGSAM samDesired,
                                const _SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition, HANDLE transaction,
                                LPVOID) {
    ORVO_DCHECK(reserved == 0);
    auto held = TransactionOf(transaction);
    if (!held) return ERROR_INVALID_HANDLE;
    return CreateKey(hKey, subKey, samDesired, result, disposition, std::move(held));
}

// The arguments are ignored. No hive is touched yet; the transaction binds to one at its first
// use.
HANDLE CreateTransaction(_SECURITY_ATTRIBUTES*, GUID*, DWORD, DWORD, DWORD, DWORD, LPWSTR) {
    return platform::InsertHandle(std::make_shared<Transaction>());
}

BOOL CommitTransaction(HANDLE transaction) {
    const auto held = TransactionOf(transaction);
    if (!held) return FALSE;
    const LSTATUS status = held->Commit();
    if (status == ERROR_SUCCESS) return TRUE;
    // Transaction calls report through the last error, while Commit returns an error number as the
    // registry calls do.
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
}

BOOL RollbackTransaction(HANDLE transaction) {
    const auto held = TransactionOf(transaction);
    if (!held) return FALSE;
    // False means that a commit or an earlier rollback had ended the transaction.
    if (held->Rollback()) return TRUE;
    SetLastError(ERROR_TRANSACTION_NOT_ACTIVE);
    return FALSE;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Closing a predefined root does nothing, and the root stays usable.
    if (RootHive(hKey) >= 0) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // The erase count tells whether the handle was open, so closing it twice gives
    // ERROR_INVALID_HANDLE.
    return g_handles.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    // A buffer without its size can't be filled within bounds. A size without a buffer is fine and
    // asks for the needed length.
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive&, const Key& key) -> LSTATUS {
        const Value* value = key.FindValue(ValueNameOf(valueName));
        if (!value) return ERROR_FILE_NOT_FOUND;
        // Written before the data, so the caller learns the type even when ERROR_MORE_DATA
        // follows.
        if (type) *type = value->type;
        return CopyData(*value, data, dataSize);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
    ORVO_DCHECK(reserved == 0);
    if (!data && dataSize) return ERROR_NOACCESS;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    // Null data with size 0 stores an empty value.
    std::string bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
    auto set = [path = ref.path, name = ValueNameOf(valueName), type, bytes = std::move(bytes)](
                   Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, path);
        if (!key) return ERROR_KEY_DELETED;
        // The bytes are copied and not moved out of the lambda, since a transaction runs it once
        // on the view and again at the commit. Storing what is already there leaves changed false.
        changed = key->SetValue(name, type, bytes);
        return ERROR_SUCCESS;
    };
    return ApplyChange(ref, std::move(set));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName) {
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    return ApplyChange(ref, [path = ref.path, name = ValueNameOf(valueName)](Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, path);
        if (!key) return ERROR_KEY_DELETED;
        // In a transaction this also counts at the replay: if someone else has deleted the value
        // meanwhile, the whole commit fails with this error.
        if (!key->DeleteValue(name)) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

namespace {

// Deletes the key at the handle's path + subKey: recursive or only a key without subkeys.
LSTATUS DeleteKeyAt(HKEY hKey, LPCWSTR subKey, bool recursive) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> names;
    LSTATUS status = ParseSubKey(subKey, names);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::wstring> target = ref.path;
    AppendFolded(target, names);
    // Only a root handle with an empty subkey gets here; on another handle an empty subkey means
    // the handle's own key.
    if (target.empty()) return ERROR_ACCESS_DENIED;  // a root cannot be deleted
    if (WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    return ApplyChange(ref, [path = ref.path, target, recursive](Key& root, bool& changed) -> LSTATUS {
        // Tells a handle whose own key is gone from a target that doesn't exist, which gives
        // ERROR_FILE_NOT_FOUND below.
        if (!FindKey(root, path)) return ERROR_KEY_DELETED;
        // The target was checked to be non-empty, so end() - 1 is valid. The parent is needed
        // because it owns the key and its index entry.
        std::vector<std::wstring> parentPath(target.begin(), target.end() - 1);
        Key* parent = FindKey(root, parentPath);
        Key* key = parent ? parent->FindChild(target.back()) : nullptr;
        if (!key) return ERROR_FILE_NOT_FOUND;
        if (!recursive && !key->children.empty()) return ERROR_ACCESS_DENIED;
        parent->DeleteChild(target.back());
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) { return DeleteKeyAt(hKey, subKey, false); }

// The access mask would only pick a 32-bit or 64-bit view, and there is one tree for both.
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM, DWORD reserved) {
    ORVO_DCHECK(reserved == 0);
    return DeleteKeyAt(hKey, subKey, false);
}

// A null subkey deletes the handle's own key, whereas RegDeleteTreeW empties that key and keeps
// it.
LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR subKey) { return DeleteKeyAt(hKey, subKey ? subKey : L"", true); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) {
    if (subKey && *subKey) return DeleteKeyAt(hKey, subKey, true);
    KeyRef ref;
    if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
    if (!(ref.access & KEY_SET_VALUE) || WriteRefused(ref.hive)) return ERROR_ACCESS_DENIED;
    return ApplyChange(ref, [path = ref.path](Key& root, bool& changed) -> LSTATUS {
        Key* key = FindKey(root, path);
        if (!key) return ERROR_KEY_DELETED;
        // Worked out before the clearing; afterwards the key always looks empty.
        changed = !key->values.empty() || !key->children.empty();
        DeleteTreeContents(*key);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime) {
    if (reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive& hive, const Key& key) -> LSTATUS {
        if (keyClass) {
            if (*classSize < 1) return ERROR_MORE_DATA;
            keyClass[0] = L'\0';
        }
        // Keys have no class here, so its length is reported as zero.
        if (classSize) *classSize = 0;
        DWORD longestKey = 0, longestName = 0, longestData = 0;
        for (const auto& child : key.children)
            longestKey = std::max<DWORD>(longestKey, static_cast<DWORD>(child->name.size()));
        // Name lengths are in characters without the NUL, so a caller adds one for its buffer;
        // data lengths are in bytes. With values "A" of 4 bytes and "Path" of 10, the results are
        // 4 and 10.
        for (const Value& value : key.values) {
            longestName = std::max<DWORD>(longestName, static_cast<DWORD>(value.name.size()));
            longestData = std::max<DWORD>(longestData, static_cast<DWORD>(value.data.size()));
        }
        if (subKeys) *subKeys = static_cast<DWORD>(key.children.size());
        if (maxSubKeyLen) *maxSubKeyLen = longestKey;
        if (maxClassLen) *maxClassLen = 0;
        if (values) *values = static_cast<DWORD>(key.values.size());
        if (maxValueNameLen) *maxValueNameLen = longestName;
        if (maxValueLen) *maxValueLen = longestData;
        if (securityDescriptorSize) *securityDescriptorSize = 0;
        if (lastWriteTime) *lastWriteTime = HiveTime(hive);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Hive&, const Key& key) -> LSTATUS {
        // The index is a position in creation order. Deleting value 0 moves value 1 to position 0,
        // so a loop that deletes while counting up would skip entries.
        if (index >= key.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& value = key.values[index];
        // The name is copied before the data, so ERROR_MORE_DATA may come from either; if it comes
        // from the data, the name and type are already filled in.
        LSTATUS status = CopyName(value.name, valueName, valueNameSize);
        if (status != ERROR_SUCCESS) return status;
        if (type) *type = value.type;
        return CopyData(value, data, dataSize);
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
    if (!name || !nameSize || reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const Hive& hive, const Key& key) -> LSTATUS {
        if (index >= key.children.size()) return ERROR_NO_MORE_ITEMS;
        // Gives the name as it was spelled at creation, not the folded form used for lookup.
        LSTATUS status = CopyName(key.children[index]->name, name, nameSize);
        if (status != ERROR_SUCCESS) return status;
        if (keyClass) {
            if (*classSize < 1) return ERROR_MORE_DATA;
            keyClass[0] = L'\0';
        }
        if (classSize) *classSize = 0;
        if (lastWriteTime) *lastWriteTime = HiveTime(hive);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY hKey) {
    KeyRef ref;
    // Only the handle is checked. A change outside a transaction has gone through Modify before
    // its call returned, and one inside waits for the commit, not for a flush.
    return Resolve(hKey, ref) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

std::string ProblemText(const platform::registry_detail::HiveProblem& problem) {
    // The reason must not be null, because it is appended as a C string.
    return "line " + std::to_string(problem.line) + ": " + problem.reason;
}

}  // namespace

namespace platform {

std::string RegistryHivePath(HKEY root) {
    int index = RootHive(root);
    // An opened key handle isn't a root and gives an empty path, even if it lies in one of the
    // hives.
    return index < 0 ? std::string() : HiveFile(HiveAt(index));
}

std::string RegistryHiveProblem(HKEY root) {
    int index = RootHive(root);
    if (index < 0) return std::string();
    Hive& hive = HiveAt(index);
    std::lock_guard<std::mutex> lock(hive.mutex);
    // Refreshing first makes the answer describe the file as it is now. Other failures, such as a
    // file that can't be read, give an empty text.
    if (Refresh(hive) != ERROR_REGISTRY_CORRUPT || !hive.problem.reason) return std::string();
    return ProblemText(hive.problem);
}

bool TakeRegistryHiveReport(HKEY root, bool* corrupt, std::string* problem) {
    ORVO_DCHECK(corrupt != nullptr && problem != nullptr);
    const int index = RootHive(root);
    if (index < 0) return false;
    Hive& hive = HiveAt(index);
    std::lock_guard<std::mutex> lock(hive.mutex);
    Hive::Finding& finding = hive.finding;
    // Each finding is handed out once. The flag is tested and set under the hive's lock, so two
    // threads can't both take the same report. Nothing is refreshed here: the finding comes from
    // earlier work on the hive, and the results are left untouched when false is returned.
    if (!finding.found || finding.reported) return false;
    finding.reported = true;
    *corrupt = finding.readError == 0;
    *problem = *corrupt ? ProblemText(hive.problem) : std::strerror(finding.readError);
    return true;
}

}  // namespace platform
