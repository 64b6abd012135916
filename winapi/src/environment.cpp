// The process environment with Windows semantics: names match without regard to case, and
// the variables travel as one block of wide "NAME=value" entries.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "internal.h"

extern char** environ;

namespace winapi {

namespace {

// Serialises our own readers and writers of environ; the C library's setenv is not
// safe against a concurrent walk of the table.
std::mutex& environmentLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<std::string> namesMatching(const std::wstring& name)
{
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        std::string entryName =
            equals ? std::string(*entry, static_cast<size_t>(equals - *entry)) : std::string(*entry);
        if (iequals(fromUtf8(entryName), name))
            names.push_back(entryName);
    }
    return names;
}

std::optional<std::wstring> variable(const std::wstring& name)
{
    std::vector<std::string> names = namesMatching(name);
    if (names.empty())
        return std::nullopt;
    const char* value = getenv(names.front().c_str());
    return value ? fromUtf8(value) : std::wstring();
}

// %NAME% becomes the variable's value; a reference to a variable that is not set stays as written.
std::wstring expand(const std::wstring& text)
{
    std::wstring out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find(L'%', pos);
        if (open == std::wstring::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, open - pos);
        size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out += text.substr(open);
            break;
        }
        std::wstring name = text.substr(open + 1, close - open - 1);
        std::optional<std::wstring> value = name.empty() ? std::nullopt : variable(name);
        if (value) {
            out += *value;
            pos = close + 1;
        } else {
            // The closing % may open the next reference.
            out += text.substr(open, close - open);
            pos = close;
        }
    }
    return out;
}

}  // namespace

}  // namespace winapi

using namespace winapi;

extern "C" {

LPWCH WINAPI GetEnvironmentStringsW()
{
    std::wstring block;
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        for (char** entry = environ; entry && *entry; ++entry) {
            block += fromUtf8(*entry);
            block.push_back(L'\0');
        }
    }
    if (block.empty())
        block.push_back(L'\0');
    block.push_back(L'\0');
    auto* copy = new (std::nothrow) WCHAR[block.size()];
    if (!copy)
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWCH>(nullptr));
    std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
    return copy;
}

BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv)
{
    delete[] penv;
    return TRUE;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue)
{
    // Only the hidden per-drive variables have a name with "=", and Linux has none of them.
    if (!lpName || !*lpName || std::wcschr(lpName, L'='))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> guard(environmentLock());
    std::vector<std::string> existing = namesMatching(lpName);
    if (!lpValue) {
        for (const auto& name : existing)
            unsetenv(name.c_str());
        return TRUE;
    }
    // A variable that is set already keeps the spelling of its name.
    std::string name = existing.empty() ? toUtf8(lpName) : existing.front();
    if (setenv(name.c_str(), toUtf8(lpValue).c_str(), 1) != 0)
        return failWithErrno();
    return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize)
{
    if (!lpSrc)
        return fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::wstring expanded;
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        expanded = expand(lpSrc);
    }
    DWORD needed = static_cast<DWORD>(expanded.size() + 1);
    if (lpDst && nSize >= needed)
        std::memcpy(lpDst, expanded.c_str(), needed * sizeof(WCHAR));
    return needed;
}

}  // extern "C"
