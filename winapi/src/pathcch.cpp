#include "internal.h"

#include <pathcch.h>

#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

bool startsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool isDriveLetter(wchar_t c) { return c < 0x80 && iswalpha(static_cast<wint_t>(c)); }

bool hasDrive(const std::wstring& path, size_t at)
{
    return path.size() >= at + 2 && isDriveLetter(path[at]) && path[at + 1] == L':';
}

// "\\server\share" after the two leading backslashes; a missing share leaves "\\server".
size_t uncRootLength(const std::wstring& path, size_t start)
{
    size_t server = path.find(L'\\', start);
    if (server == std::wstring::npos)
        return path.size();
    if (server + 1 == path.size() || path[server + 1] == L'\\')
        return server;
    size_t share = path.find(L'\\', server + 1);
    return share == std::wstring::npos ? path.size() : share;
}

// Length of the part no element removal may touch: "\\?\C:\", "\\?\UNC\srv\share", "\\srv\share",
// "C:\", "C:", "\" or nothing for a relative path.
size_t rootLength(const std::wstring& path)
{
    if (startsWith(path, L"\\\\?\\UNC\\"))
        return uncRootLength(path, 8);
    if (startsWith(path, L"\\\\?\\") && hasDrive(path, 4))
        return path.size() > 6 && path[6] == L'\\' ? 7 : 6;
    if (startsWith(path, L"\\\\"))
        return uncRootLength(path, 2);
    if (hasDrive(path, 0))
        return path.size() > 2 && path[2] == L'\\' ? 3 : 2;
    if (startsWith(path, L"\\"))
        return 1;
    return 0;
}

enum class Kind { Drive, Unc, Other };

struct Canonical {
    HRESULT result;
    std::wstring path;
};

std::vector<std::wstring> splitElements(const std::wstring& text)
{
    std::vector<std::wstring> elements;
    if (text.empty())
        return elements;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L'\\', start);
        elements.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return elements;
        start = end + 1;
    }
}

// Trailing periods of the last element are dropped, except one after a wildcard ("*.").
void dropTrailingPeriods(std::wstring& element)
{
    size_t end = element.find_last_not_of(L'.');
    size_t keep = end == std::wstring::npos ? 0 : end + 1;
    if (keep == element.size())
        return;
    if (keep > 0 && element[keep - 1] == L'*')
        ++keep;
    element.resize(keep);
}

Canonical canonicalize(std::wstring path, ULONG flags)
{
    // Work on the plain form; the extended-length prefix is put back when the result needs it.
    Kind kind = Kind::Other;
    if (startsWith(path, L"\\\\?\\UNC\\"))
        path = L"\\\\" + path.substr(8);
    else if (startsWith(path, L"\\\\?\\") && hasDrive(path, 4))
        path = path.substr(4);
    if (hasDrive(path, 0))
        kind = Kind::Drive;
    else if (startsWith(path, L"\\\\") && !startsWith(path, L"\\\\?\\"))
        kind = Kind::Unc;

    size_t rootEnd = rootLength(path);
    std::wstring root = path.substr(0, rootEnd);
    std::wstring rest = path.substr(rootEnd);
    // A UNC root ends before its separator; the separator stays only when an element follows.
    bool separator = !root.empty() && root.back() != L'\\' && !rest.empty() && rest[0] == L'\\';
    if (separator)
        rest.erase(0, 1);

    std::vector<std::wstring> kept;
    for (auto& element : splitElements(rest)) {
        if (element == L".")
            continue;
        if (element == L"..") {
            // The root is never removed; a ".." with nothing before it goes away.
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(std::move(element));
    }
    if (!kept.empty() && !(flags & (PATHCCH_DO_NOT_NORMALIZE_SEGMENTS | PATHCCH_ENSURE_IS_EXTENDED_LENGTH_PATH)))
        dropTrailingPeriods(kept.back());

    std::wstring result = root;
    if (separator && !kept.empty())
        result += L'\\';
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            result += L'\\';
        result += kept[i];
    }
    if (result.size() == 2 && kind == Kind::Drive)
        result += L'\\';
    if (result.empty())
        result = L"\\";
    if ((flags & PATHCCH_ENSURE_TRAILING_SLASH) && result.back() != L'\\')
        result += L'\\';

    bool extended = (flags & PATHCCH_ENSURE_IS_EXTENDED_LENGTH_PATH) != 0;
    if (result.size() >= MAX_PATH) {
        if (!(flags & PATHCCH_ALLOW_LONG_PATHS))
            return {PATHCCH_E_FILENAME_TOO_LONG, {}};
        extended = true;
    }
    if (extended && kind == Kind::Drive)
        result = L"\\\\?\\" + result;
    else if (extended && kind == Kind::Unc)
        result = L"\\\\?\\UNC\\" + result.substr(2);
    if (result.size() + 1 > PATHCCH_MAX_CCH)
        return {PATHCCH_E_FILENAME_TOO_LONG, {}};
    return {S_OK, result};
}

// A path that names its drive or server needs nothing from the base.
bool isFullyQualified(const std::wstring& path) { return hasDrive(path, 0) || startsWith(path, L"\\\\"); }

std::wstring join(const std::wstring& base, const std::wstring& more)
{
    if (isFullyQualified(more))
        return more;
    if (!more.empty() && more[0] == L'\\') {
        // A "\"-rooted part goes below the base's root only.
        size_t rootEnd = rootLength(base);
        if (rootEnd == 0)
            return base + more;
        std::wstring root = base.substr(0, rootEnd);
        if (root.back() == L'\\')
            root.pop_back();
        return root + more;
    }
    if (base.empty())
        return more;
    if (more.empty() || base.back() == L'\\')
        return base + more;
    return base + L'\\' + more;
}

}  // namespace

extern "C" {

HRESULT WINAPI PathAllocCombine(PCWSTR pszPathIn, PCWSTR pszMore, ULONG dwFlags, PWSTR* ppszPathOut)
{
    if (!ppszPathOut)
        return E_INVALIDARG;
    *ppszPathOut = nullptr;
    if (!pszPathIn && !pszMore)
        return E_INVALIDARG;
    // The two FORCE flags only choose how a long-path-aware process is treated, which this system
    // does not distinguish; together they contradict each other.
    const ULONG force = PATHCCH_FORCE_ENABLE_LONG_NAME_PROCESS | PATHCCH_FORCE_DISABLE_LONG_NAME_PROCESS;
    if ((dwFlags & force) == force)
        return E_INVALIDARG;

    Canonical canonical = canonicalize(join(pszPathIn ? pszPathIn : L"", pszMore ? pszMore : L""), dwFlags);
    if (FAILED(canonical.result))
        return canonical.result;
    size_t count = canonical.path.size() + 1;
    auto* buffer = static_cast<PWSTR>(LocalAlloc(LMEM_FIXED, count * sizeof(WCHAR)));
    if (!buffer)
        return E_OUTOFMEMORY;
    wmemcpy(buffer, canonical.path.c_str(), count);
    *ppszPathOut = buffer;
    return S_OK;
}

HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, size_t cchPath)
{
    if (!pszPath || cchPath == 0 || cchPath > PATHCCH_MAX_CCH)
        return E_INVALIDARG;
    size_t length = wcsnlen(pszPath, cchPath);
    if (length == cchPath)
        return E_INVALIDARG;

    std::wstring path(pszPath, length);
    size_t rootEnd = rootLength(path);
    if (rootEnd == length)
        return S_FALSE;
    size_t last = path.rfind(L'\\');
    size_t cut = last == std::wstring::npos || last < rootEnd ? rootEnd : last;
    pszPath[cut] = L'\0';
    return S_OK;
}

}  // extern "C"
