// Registry functions over the shared registry file. A key handle names its path; the key is
// looked up again in the current tree on every call, so a key removed by another process or a
// person reports ERROR_KEY_DELETED.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "registry_store.h"

namespace winapi::reg {

namespace {

// Implements the wide registry calls on top of a key tree that readRegistry and modifyRegistry
// lend to a callback. A call first turns its handle into a path and an access mask, then checks
// the mask where reading or writing values needs it, and walks the path with findKey inside the
// callback. Handles hold no pointer into the tree, so results are copied out before the callback
// ends. Opening and creating share the path building in resolveSubKey, and RegGetValueW is built
// from the open, read and close steps of the others.
struct KeyPath {
    size_t root = 0;
    std::vector<std::wstring> parts;  // below the root
};

// The entry behind an opened handle. Both fields are const, so a handle keeps the path and rights
// it was opened with; wider rights need a new open.
class KeyObject : public Object {
public:
    KeyObject(KeyPath path, REGSAM access) : path(std::move(path)), access(access) {}
    const KeyPath path;
    const REGSAM access;
};

// An open key as the calls below need it: where it is and what its handle may do.
struct OpenKey {
    KeyPath path;
    REGSAM access = 0;
};

// Gives the index into kRoots, which KeyPath::root stores and findKey turns back into a name. An
// empty result means the handle must be looked up in the handle table.
std::optional<size_t> predefinedRoot(HKEY key)
{
    for (size_t i = 0; i < std::size(kRoots); ++i)
        if (kRoots[i].handle == key)
            return i;
    return std::nullopt;
}

// Fills open for either kind of handle and leaves it untouched on failure. Predefined roots have
// no entry in the handle table and get every right.
LONG resolve(HKEY key, OpenKey& open)
{
    if (auto root = predefinedRoot(key)) {
        open = OpenKey{KeyPath{*root, {}}, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    // A registry call leaves the thread's last error alone, whatever the handle table does.
    DWORD lastError = GetLastError();
    // The cast yields null both for an unknown handle and for a handle to some other kind of
    // object, so both report ERROR_INVALID_HANDLE.
    auto object = std::dynamic_pointer_cast<KeyObject>(lookupHandle(key));
    SetLastError(lastError);
    if (!object)
        return ERROR_INVALID_HANDLE;
    open = OpenKey{object->path, object->access};
    return ERROR_SUCCESS;
}

// Generic rights granted as the key rights they stand for.
REGSAM grantedAccess(REGSAM desired)
{
    // The view bits are dropped because applyView has already worked them into the path; the
    // generic bits are dropped because they are translated below. GENERIC_READ, for example, ends
    // up as KEY_READ, which contains the KEY_QUERY_VALUE bit that readValue tests.
    REGSAM access =
        desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        access |= KEY_READ;
    if (desired & GENERIC_WRITE)
        access |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE)
        access |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= KEY_ALL_ACCESS;
    return access;
}

// Windows refuses a path that starts with a backslash and passes over empty pieces.
LONG appendSubKey(const wchar_t* subKey, KeyPath& path)
{
    // A null subkey leaves the path as it is, as an empty string does, so the call then means the
    // key of the handle itself.
    if (!subKey)
        return ERROR_SUCCESS;
    if (subKey[0] == L'\\')
        return ERROR_BAD_PATHNAME;
    std::wstring text = subKey;
    size_t pos = 0;
    // The bound includes text.size(), so a trailing backslash gives one last empty piece, which is
    // passed over. "A\\B\" with a doubled separator therefore gives the parts A and B.
    while (pos <= text.size()) {
        size_t slash = text.find(L'\\', pos);
        if (slash == std::wstring::npos)
            slash = text.size();
        if (slash > pos)
            path.parts.push_back(text.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return ERROR_SUCCESS;
}

// The 32-bit view of HKLM\SOFTWARE is HKLM\SOFTWARE\WOW6432Node, as on 64-bit Windows;
// the 64-bit view is this process's own.
void applyView(KeyPath& path, REGSAM access)
{
    // Only the 32-bit bit matters here; a path without it stays as written.
    if (!(access & KEY_WOW64_32KEY) || kRoots[path.root].handle != HKEY_LOCAL_MACHINE)
        return;
    if (path.parts.empty() || !iequals(path.parts[0], L"SOFTWARE"))
        return;
    // A path that already names the node is left alone. This keeps a second 32-bit open below a
    // 32-bit key from inserting the node twice.
    if (path.parts.size() > 1 && iequals(path.parts[1], L"WOW6432Node"))
        return;
    // SOFTWARE\Foo becomes SOFTWARE\WOW6432Node\Foo, and SOFTWARE alone becomes
    // SOFTWARE\WOW6432Node.
    path.parts.insert(path.parts.begin() + 1, L"WOW6432Node");
}

// Returns null as soon as one level is missing; a path with no parts gives the root key itself.
// The result is writable even though the tree is const, so callbacks of readRegistry must not
// change what it points to. The tree owns the key, and callers use the pointer only inside the
// callback that lent them the tree.
Key* findKey(const Key& tree, const KeyPath& path)
{
    Key* key = tree.subkey(kRoots[path.root].name);
    for (const auto& part : path.parts) {
        if (!key)
            return nullptr;
        key = key->subkey(part);
    }
    return key;
}

// The handle table shares ownership of the object, so resolve can hold it while it copies the
// fields.
HKEY newHandle(KeyPath path, REGSAM access)
{
    return static_cast<HKEY>(insertHandle(std::make_shared<KeyObject>(std::move(path), access)));
}

// Checks the right before touching the tree, then tells a vanished key (ERROR_KEY_DELETED) from a
// missing value (ERROR_FILE_NOT_FOUND).
LONG readValue(const OpenKey& key, const wchar_t* name, Value& value)
{
    if (!(key.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    return readRegistry([&](const Key& tree) -> LONG {
        const Key* found = findKey(tree, key.path);
        if (!found)
            return ERROR_KEY_DELETED;
        // A null name and an empty name both mean the key's default value.
        const Value* stored = found->value(name ? name : L"");
        if (!stored)
            return ERROR_FILE_NOT_FOUND;
        // Copied, because stored points into a tree that belongs to the callback.
        value = *stored;
        return ERROR_SUCCESS;
    });
}

// RegGetValue hands strings out terminated and, unless told otherwise, expanded (as REG_SZ).
void prepareForGet(Value& value, DWORD flags)
{
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ)
        return;
    // wideFromData drops bytes that do not fill a whole character. Such data gets a fresh
    // terminator below even if its last whole character is already zero.
    std::wstring text = wideFromData(value.data);
    if (value.data.size() % sizeof(wchar_t) != 0 || text.empty() || text.back() != L'\0')
        text.push_back(L'\0');
    if (value.type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        // The first call only measures. The count it returns includes the terminator, so the
        // expanded string carries its zero inside its own length and needs none added.
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::wstring expanded(needed, L'\0');
        // The result is taken only if the second call needs exactly the measured size. If the
        // environment changed in between, or expansion failed, the unexpanded text stays.
        if (needed > 0 && ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) == needed)
            text = expanded;
        // The type changes with the text, so typeAllowed later matches an expanded string against
        // RRF_RT_REG_SZ.
        value.type = REG_SZ;
    }
    value.data = dataFromWide(text);
}

// Pairs a value type with the RegGetValue flag that admits it.
struct TypeFilter {
    DWORD type;
    DWORD flag;
};
constexpr TypeFilter kTypeFilters[] = {
    {REG_NONE, RRF_RT_REG_NONE},     {REG_SZ, RRF_RT_REG_SZ},       {REG_EXPAND_SZ, RRF_RT_REG_EXPAND_SZ},
    {REG_BINARY, RRF_RT_REG_BINARY}, {REG_DWORD, RRF_RT_REG_DWORD}, {REG_MULTI_SZ, RRF_RT_REG_MULTI_SZ},
    {REG_QWORD, RRF_RT_REG_QWORD},
};

bool typeAllowed(const Value& value, DWORD flags)
{
    DWORD wanted = flags & RRF_RT_ANY;
    // The full mask also admits types that the table does not list.
    if (wanted == RRF_RT_ANY)
        return true;
    // Binary data passes a DWORD or QWORD filter only with the width of that number.
    if (value.type == REG_BINARY && (wanted & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
        return ((wanted & RRF_RT_REG_DWORD) && value.data.size() == 4) ||
               ((wanted & RRF_RT_REG_QWORD) && value.data.size() == 8);
    }
    for (const TypeFilter& filter : kTypeFilters)
        if (filter.type == value.type)
            return (wanted & filter.flag) != 0;
    // A type missing from the table, such as REG_LINK, passes only with RRF_RT_ANY.
    return false;
}

// The full path of a subkey below an open key, in the view the access mask asks for.
LONG resolveSubKey(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, OpenKey& parent, KeyPath& path)
{
    LONG rc = resolve(hKey, parent);
    if (rc != ERROR_SUCCESS)
        return rc;
    // A copy, so that parent keeps the path of the open key; callers need it to see whether that
    // key still exists.
    path = parent.path;
    rc = appendSubKey(subKey, path);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The view comes after the join because SOFTWARE may come from the handle's path or from the
    // subkey text.
    applyView(path, samDesired);
    return ERROR_SUCCESS;
}

// A new key's path must stay within Windows' limits and be one the file can carry.
LONG checkNewPath(const KeyPath& path, size_t firstNew)
{
    // The depth counts the parts below the root, which is the same limit parseSection sets when
    // the file is read back.
    if (path.parts.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    // Names before firstNew belong to the key the handle already stands for, so only the ones
    // after it are checked.
    for (size_t i = firstNew; i < path.parts.size(); ++i)
        if (path.parts[i].size() > kMaxKeyNameLength || !nameFitsFile(path.parts[i]))
            return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace winapi::reg

using namespace winapi;
using namespace winapi::reg;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey parent;
    KeyPath path;
    LONG rc = resolveSubKey(hKey, lpSubKey, samDesired, parent, path);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The path is looked up first. Only when it is missing does the parent decide the error: a
    // parent that is still there means the subkey never matched, a missing one means the handle's
    // own key is gone.
    rc = readRegistry([&](const Key& tree) -> LONG {
        if (findKey(tree, path))
            return ERROR_SUCCESS;
        return findKey(tree, parent.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    *phkResult = newHandle(std::move(path), grantedAccess(samDesired));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    // Unlike RegOpenKeyExW, a null subkey is refused here; an empty one opens the key of the
    // handle.
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey parent;
    KeyPath path;
    LONG rc = resolveSubKey(hKey, lpSubKey, samDesired, parent, path);
    if (rc == ERROR_SUCCESS)
        rc = checkNewPath(path, parent.path.parts.size());
    if (rc != ERROR_SUCCESS)
        return rc;

    // An existing key needs no write, and so no write access to the machine root.
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    rc = readRegistry(
        [&](const Key& tree) -> LONG { return findKey(tree, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (rc == ERROR_FILE_NOT_FOUND) {
        // Reached only when the read above did not find the key. Another process may have created
        // it since then, so everything is looked up again in the tree given for writing.
        rc = modifyRegistry([&](Key& tree, bool& changed) -> LONG {
            Key* key = findKey(tree, parent.path);
            if (!key)
                return ERROR_KEY_DELETED;
            for (size_t i = parent.path.parts.size(); i < path.parts.size(); ++i) {
                // Levels that exist are reused with their content, and disposition and changed are
                // set only when a key is really added.
                Key* next = key->subkey(path.parts[i]);
                if (!next) {
                    next = &key->addSubkey(path.parts[i]);
                    disposition = REG_CREATED_NEW_KEY;
                    changed = true;
                }
                key = next;
            }
            return ERROR_SUCCESS;
        });
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    *phkResult = newHandle(std::move(path), grantedAccess(samDesired));
    if (lpdwDisposition)
        *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // Predefined roots are not in the handle table, so closing one succeeds and does nothing.
    if (predefinedRoot(hKey))
        return ERROR_SUCCESS;
    OpenKey key;
    // Makes sure the handle stands for a key before it is removed, so that handles to other kinds
    // of objects stay open.
    if (resolve(hKey, key) != ERROR_SUCCESS)
        return ERROR_INVALID_HANDLE;
    DWORD lastError = GetLastError();
    bool removed = removeHandle(hKey);
    SetLastError(lastError);
    return removed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG rc = resolve(hKey, key);
    if (rc != ERROR_SUCCESS)
        return rc;
    Value value;
    rc = readValue(key, lpValueName, value);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The type is stored before the size check, so a caller whose buffer is too small still learns
    // it.
    if (lpType)
        *lpType = value.type;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            // The size needed has been stored by now and no data is copied, so the caller can
            // allocate and ask again. With no buffer at all, the same size comes back with
            // ERROR_SUCCESS.
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(lpData, value.data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime)
{
    if (lpClass && !lpcchClass)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG rc = resolve(hKey, key);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!(key.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // The dated form of the read also hands over a change time, which goes into the caller's
    // FILETIME below.
    return readRegistryDated([&](const Key& tree, uint64_t changed) -> LONG {
        const Key* found = findKey(tree, key.path);
        if (!found)
            return ERROR_KEY_DELETED;
        // Keys have no class here.
        if (lpClass && *lpcchClass > 0)
            lpClass[0] = L'\0';
        if (lpcchClass)
            *lpcchClass = 0;
        // The name lengths count characters without a terminator, while maxData counts bytes. A
        // key with the subkeys "ab" and "abcd" reports 4.
        size_t maxSubKey = 0;
        for (const auto& entry : found->subkeys)
            maxSubKey = std::max(maxSubKey, entry.second->name.size());
        size_t maxName = 0;
        size_t maxData = 0;
        for (const auto& entry : found->values) {
            maxName = std::max(maxName, entry.second.name.size());
            maxData = std::max(maxData, entry.second.data.size());
        }
        if (lpcSubKeys)
            *lpcSubKeys = static_cast<DWORD>(found->subkeys.size());
        if (lpcbMaxSubKeyLen)
            *lpcbMaxSubKeyLen = static_cast<DWORD>(maxSubKey);
        if (lpcbMaxClassLen)
            *lpcbMaxClassLen = 0;
        if (lpcValues)
            *lpcValues = static_cast<DWORD>(found->values.size());
        if (lpcbMaxValueNameLen)
            *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
        if (lpcbMaxValueLen)
            *lpcbMaxValueLen = static_cast<DWORD>(maxData);
        if (lpcbSecurityDescriptor)
            *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) {
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(changed);
            // The 64-bit time is split into the two 32-bit halves of the structure.
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(changed >> 32);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                            LPDWORD pcbData)
{
    // A call that admits no type at all is refused, since no value could ever pass.
    DWORD wanted = dwFlags & RRF_RT_ANY;
    if ((pvData && !pcbData) || wanted == 0)
        return ERROR_INVALID_PARAMETER;
    // An expandable string asked for as such must be asked for unexpanded.
    if (wanted != RRF_RT_ANY && (wanted & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND))
        return ERROR_INVALID_PARAMETER;

    // Saved now because *pcbData is overwritten with the needed size before failed clears the
    // buffer; clearing by the new, larger size would run past its end.
    const DWORD bufferSize = pcbData ? *pcbData : 0;
    // Every failure after this point returns through here, so the caller's buffer is cleared
    // whenever RRF_ZEROONFAILURE asks for it.
    auto failed = [&](LONG rc) {
        if (pvData && (dwFlags & RRF_ZEROONFAILURE))
            std::memset(pvData, 0, bufferSize);
        return rc;
    };

    HKEY key = hkey;
    HKEY opened = nullptr;
    if (lpSubKey && *lpSubKey) {
        // If both view flags are given, the 32-bit one wins.
        REGSAM view = 0;
        if (dwFlags & RRF_SUBKEY_WOW6432KEY)
            view = KEY_WOW64_32KEY;
        else if (dwFlags & RRF_SUBKEY_WOW6464KEY)
            view = KEY_WOW64_64KEY;
        // The temporary handle asks for KEY_QUERY_VALUE only, the one right readValue checks.
        LONG rc = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE | view, &opened);
        if (rc != ERROR_SUCCESS)
            return failed(rc);
        key = opened;
    }
    OpenKey open;
    LONG rc = resolve(key, open);
    Value value;
    if (rc == ERROR_SUCCESS)
        rc = readValue(open, lpValue, value);
    // Closed before rc is examined, so the temporary handle is released on failure too. opened
    // stays null when the caller's own key was read, and that key is left open.
    if (opened)
        RegCloseKey(opened);
    if (rc != ERROR_SUCCESS)
        return failed(rc);

    // Must come before typeAllowed and the size check: it can change both the type and the length
    // of the data.
    prepareForGet(value, dwFlags);
    if (!typeAllowed(value, dwFlags))
        return failed(ERROR_UNSUPPORTED_TYPE);
    if (pdwType)
        *pdwType = value.type;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (pvData) {
        if (bufferSize < size) {
            *pcbData = size;
            return failed(ERROR_MORE_DATA);
        }
        if (size)
            std::memcpy(pvData, value.data.data(), size);
    }
    if (pcbData)
        *pcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    OpenKey key;
    LONG rc = resolve(hKey, key);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!(key.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // A null pointer is accepted only with a length of zero, which stores an empty value.
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    Value value;
    value.name = lpValueName ? lpValueName : L"";
    // A name the text file cannot carry is refused here, before the registry is opened for
    // writing.
    if (value.name.size() > kMaxValueNameLength || !nameFitsFile(value.name))
        return ERROR_INVALID_PARAMETER;
    value.type = dwType;
    // The bytes are stored as given, with no terminator added to strings.
    if (cbData)
        value.data.assign(lpData, lpData + cbData);
    return modifyRegistry([&](Key& tree, bool& changed) -> LONG {
        Key* found = findKey(tree, key.path);
        if (!found)
            return ERROR_KEY_DELETED;
        found->setValue(std::move(value));
        // Set on every success, even when the new data equals the old.
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // extern "C"
