/*
 * Opens registry keys and reads and writes their DWORD and string values. A registry object works
 * on the key its constructor opened, the static functions open a key in a chosen view and close it
 * again, and the overloads taking a UniqueKey keep the Config key open between calls. Lookups
 * fetch data and type into temporaries, check them, and only then change the caller's variable.
 * They return the system's code for a failed read, such as a missing value, but throw on a wrong
 * type; getstr and getConfigString throw for both.
 */
#include "core/registry.h"

#include <vector>

#include "core/format.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"

namespace {

struct ViewFlag {
    int view;
    REGSAM flag;
};
constexpr ViewFlag kViewFlags[] = {
    {1, KEY_WOW64_32KEY},
    {2, KEY_WOW64_64KEY},
    {3, KEY_WOW64_64KEY},
};

REGSAM viewFlag(int view)
{
    for (const ViewFlag& entry : kViewFlags)
        if (entry.view == view)
            return entry.flag;
    // Any other view adds no flag, so access and the process's default view decide.
    return 0;
}

LONG openKey(HKEY root, const std::wstring& subKey, REGSAM access, int view, UniqueKey& key)
{
    HKEY opened = nullptr;
    LONG rc = RegOpenKeyExW(root, subKey.c_str(), 0, access | viewFlag(view), &opened);
    if (rc == ERROR_SUCCESS)
        key.reset(opened);
    return rc;
}

// One DWORD read into a temporary: the caller's variable changes only once the value has passed
// its checks.
struct DwordRead {
    LONG rc;
    DWORD type;
    DWORD size;
    DWORD data;
};

DwordRead readDword(HKEY key, const std::wstring& name)
{
    DwordRead read{ERROR_SUCCESS, REG_NONE, sizeof(DWORD), 0};
    read.rc = RegQueryValueExW(key, name.c_str(), nullptr, &read.type, reinterpret_cast<BYTE*>(&read.data), &read.size);
    return read;
}

// The lines of the type and size faults of one DWORD lookup.
struct DwordFaultLines {
    int type;
    int size;
};
constexpr DwordFaultLines kHeldKeyDword{325, 327};
constexpr DwordFaultLines kStaticDword{444, 446};

// The read's code, or its value once type and size are right; what names the value in the
// fault texts is the caller's.
LONG acceptDword(const DwordRead& read, const std::wstring& shownName, DWORD& value, DwordFaultLines lines)
{
    // A value of more than four bytes has already failed with ERROR_MORE_DATA and is returned as
    // that code. The checks below catch what did fit: four bytes of REG_BINARY fail on type, a
    // two-byte REG_DWORD on size.
    if (read.rc != ERROR_SUCCESS)
        return read.rc;
    if (read.type != REG_DWORD)
        throw vexception(L"RegQueryValueEx invalid type of '" + shownName + L"'",
                         THROW_SITE("registry::lookup", lines.type));
    if (read.size != sizeof(DWORD))
        throw vexception(L"RegQueryValueEx invalid size of '" + shownName + L"'",
                         THROW_SITE("registry::lookup", lines.size));
    value = read.data;
    return ERROR_SUCCESS;
}

// A string value in two reads: its size, then its text (expanded when it is expandable).
LONG readString(HKEY key, const std::wstring& name, DWORD& type, std::wstring& text)
{
    DWORD size = 0;
    // RRF_RT_ANY lets every type through, because the callers judge the type and name the value in
    // their own error.
    LONG rc = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_ANY, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    // One element more than asked for, so the text always ends inside the buffer.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    // size still holds the first read's answer, so the extra element is not offered to the call
    // and stays null: 10 bytes give 6 elements, of which 5 can be filled. A value that has grown
    // in between fails with ERROR_MORE_DATA, which goes to the caller.
    rc = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_ANY, &type, buffer.data(), &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    text = buffer.data();
    return ERROR_SUCCESS;
}

// The same in one read where the text fits a path-sized buffer, as the Config key's paths do.
LONG readStringOnce(HKEY key, const std::wstring& name, DWORD& type, std::wstring& text)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1, L'\0');
    // The call is told of 260 of the 261 elements, so the last one stays null whatever was stored.
    DWORD size = MAX_PATH * sizeof(wchar_t);
    const LONG rc = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_ANY, &type, buffer.data(), &size);
    if (rc == ERROR_MORE_DATA)
        return readString(key, name, type, text);
    if (rc == ERROR_SUCCESS)
        text = buffer.data();
    return rc;
}

bool isPlainOrExpandable(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

bool typeMatches(DWORD expected, DWORD actual)
{
    // REG_SZ and REG_EXPAND_SZ stand in for each other, as the text arrives expanded; other types
    // must match exactly.
    return actual == expected || (isPlainOrExpandable(expected) && isPlainOrExpandable(actual));
}

// One read through the held Config key, which is opened when not held and opened once more when
// the read finds it deleted.
template <typename Read>
LONG readConfig(UniqueKey& config, Read read)
{
    // The first pass may meet a handle whose key has since been deleted; resetting it makes the
    // second pass open the key afresh. If the key is gone for good, that open fails and its code
    // is returned. After two deleted reads the loop gives up with config empty, so the next call
    // opens again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!config) {
            const LONG rc = openKey(HKEY_LOCAL_MACHINE, registry::configKey, KEY_QUERY_VALUE, registry::view32, config);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
        const LONG rc = read(config.get());
        if (rc != ERROR_KEY_DELETED)
            return rc;
        config.reset();
    }
    return ERROR_KEY_DELETED;
}

}  // namespace

registry::registry(HKEY root, const std::wstring& subKey, REGSAM access, bool open)
{
    // The parameter open hides the member function of that name, hence the qualified call. A
    // failure throws out of the constructor, so no object is left without its key.
    if (open)
        registry::open(root, subKey, access, *key.put());
    else
        create(root, subKey, access, *key.put());
}

registry::registry(HKEY root, const wchar_t* subKey, REGSAM access, bool open)
    : registry(root, std::wstring(subKey), access, open)
{
}

void registry::create(HKEY root, const std::wstring& subKey, REGSAM access, HKEY& key)
{
    // An existing key is opened, not replaced, and the disposition is not asked for, so the caller
    // cannot tell which happened.
    THROW_IF_WIN32_ERROR(
        RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr),
        L"RegCreateKeyEx subKey=" + subKey, "registry::create", 61);
}

void registry::open(HKEY root, const std::wstring& subKey, REGSAM access, HKEY& key)
{
    THROW_IF_WIN32_ERROR(RegOpenKeyExW(root, subKey.c_str(), 0, access, &key), L"RegOpenKeyEx subKey=" + subKey,
                         "registry::open", 68);
}

void registry::set(const std::wstring& name, DWORD value)
{
    THROW_IF_WIN32_ERROR(
        RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
        L"RegSetValueEx valueName=" + name, "registry::set", 199);
}

void registry::set(const std::wstring& name, const wchar_t* text)
{
    // The size is in bytes and counts the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    // text must not be null.
    const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    THROW_IF_WIN32_ERROR(RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes),
                         L"RegSetValueEx valueName=" + name, "registry::set", 213);
}

LONG registry::lookup(const std::wstring& name, DWORD& value) const
{
    return acceptDword(readDword(key.get(), name), name, value, kHeldKeyDword);
}

DWORD registry::getDword(const std::wstring& name, DWORD defaultValue) const
{
    // A missing value, another type and another size all give the default; unlike in lookup, a
    // wrong type does not throw.
    DwordRead read = readDword(key.get(), name);
    if (read.rc != ERROR_SUCCESS || read.type != REG_DWORD || read.size != sizeof(DWORD))
        return defaultValue;
    return read.data;
}

LONG registry::lookup(const std::wstring& name, std::wstring& value) const
{
    DWORD type = REG_NONE;
    std::wstring text;
    LONG rc = readString(key.get(), name, type, text);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!isPlainOrExpandable(type))
        throw vexception(L"RegGetValue invalid type of '" + name + L"'", THROW_SITE("registry::lookup", 638));
    value = text;
    return ERROR_SUCCESS;
}

LONG registry::lookup(HKEY root, const std::wstring& subKey, const std::wstring& name, DWORD& value, int view)
{
    DwordRead read{};
    {
        // The inner scope closes the key before the checks, which need only the copied read.
        UniqueKey opened;
        LONG rc = openKey(root, subKey, KEY_QUERY_VALUE, view, opened);
        if (rc != ERROR_SUCCESS)
            return rc;
        read = readDword(opened.get(), name);
    }
    return acceptDword(read, subKey + L"\\" + name, value, kStaticDword);
}

LONG registry::lookup(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& value,
                      DWORD expectedType, int view)
{
    DWORD type = REG_NONE;
    std::wstring text;
    {
        UniqueKey opened;
        LONG rc = openKey(root, subKey, KEY_QUERY_VALUE, view, opened);
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = readString(opened.get(), name, type, text);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    // Reached only after a successful read; on an error code or a throw, value keeps what it had.
    if (!typeMatches(expectedType, type))
        throw vexception(L"RegGetValue invalid type of '" + subKey + L"\\" + name + L"'",
                         THROW_SITE("registry::lookup", 568));
    value = text;
    return ERROR_SUCCESS;
}

std::wstring registry::getstr(HKEY root, const std::wstring& subKey, const std::wstring& name, int view)
{
    std::wstring value;
    THROW_IF_WIN32_ERROR(lookup(root, subKey, name, value, REG_SZ, view),
                         L"lookup subKey=" + subKey + L" value=" + name, "registry::getstr", 736);
    return value;
}

bool registry::keyExists(HKEY root, const std::wstring& subKey, int view)
{
    UniqueKey opened;
    // No value is read, so READ_CONTROL is enough. A key that exists but refuses this access
    // counts as absent.
    return openKey(root, subKey, READ_CONTROL, view, opened) == ERROR_SUCCESS;
}

bool registry::valueExists(HKEY root, const std::wstring& subKey, const std::wstring& name, int view)
{
    UniqueKey opened;
    if (openKey(root, subKey, KEY_QUERY_VALUE, view, opened) != ERROR_SUCCESS)
        return false;
    // Without buffers the call tells only whether the value is there, whatever its type or size.
    return RegQueryValueExW(opened.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

LONG registry::lookupConfig(const std::wstring& name, DWORD& value)
{
    return lookup(HKEY_LOCAL_MACHINE, configKey, name, value, view32);
}

LONG registry::lookupConfig(const std::wstring& name, std::wstring& value)
{
    return lookup(HKEY_LOCAL_MACHINE, configKey, name, value, REG_SZ, view32);
}

std::wstring registry::getConfigString(const std::wstring& name)
{
    return getstr(HKEY_LOCAL_MACHINE, configKey, name, view32);
}

LONG registry::lookupConfig(UniqueKey& config, const std::wstring& name, DWORD& value)
{
    DwordRead read{};
    // If the key cannot be opened, the lambda may not have run and read.rc would still be zero,
    // which is ERROR_SUCCESS. Storing readConfig's code there lets acceptDword return the failure.
    read.rc = readConfig(config, [&](HKEY key) {
        read = readDword(key, name);
        return read.rc;
    });
    return acceptDword(read, std::wstring(configKey) + L"\\" + name, value, kStaticDword);
}

std::wstring registry::getConfigString(UniqueKey& config, const std::wstring& name)
{
    DWORD type = REG_NONE;
    std::wstring text;
    const LONG rc = readConfig(config, [&](HKEY key) { return readStringOnce(key, name, type, text); });
    // After a failed read type may still be REG_NONE, and testing it would report a type fault in
    // place of the real code; that code is thrown below instead.
    if (rc == ERROR_SUCCESS && !typeMatches(REG_SZ, type))
        throw vexception(L"RegGetValue invalid type of '" + std::wstring(configKey) + L"\\" + name + L"'",
                         THROW_SITE("registry::lookup", 568));
    THROW_IF_WIN32_ERROR(rc, L"lookup subKey=" + std::wstring(configKey) + L" value=" + name, "registry::getstr", 736);
    return text;
}
