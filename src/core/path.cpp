/*
 * Rewrites, joins, splits and compares Windows path strings. combine and removeFileSpec give drive
 * paths the "\\?\" prefix, so that the PathCch calls can work past MAX_PATH, and take it off again
 * before the result goes back. normalize folds separators, "." and ".." by itself, while compare
 * walks both paths in step without building new strings. No state is kept between calls, and a
 * failing PathCch call surfaces as vexception.
 */
#include "core/path.h"

#include <cwchar>
#include <vector>

#include <pathcch.h>
#include <shlwapi.h>

#include "core/exception.h"
#include "core/format.h"
#include "core/unique_resource.h"

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

bool isDrive(const std::wstring& component) { return component.size() == 2 && component[1] == L':'; }

// The long-path forms handed back by the shell, in the form callers gave: "\\?\UNC\srv" is "\\srv".
std::wstring withoutLongPathPrefix(const wchar_t* path)
{
    // This test must come before the general one, which would take off four characters and leave
    // "UNC\srv", a relative name.
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0)
        return std::wstring(L"\\\\") + (path + 8);
    return VFileName::skipLongPathPrefix(path);
}

// _wcsnicmp in the C locale: only A-Z fold, to lower case.
int compareNoCase(const wchar_t* a, const wchar_t* b, size_t count)
{
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    // A null does not stop the loop: both texts must hold at least count characters, which compare
    // ensures by testing the lengths first.
    for (size_t i = 0; i < count; ++i) {
        wchar_t x = fold(a[i]);
        wchar_t y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

size_t componentLength(const wchar_t* path)
{
    size_t length = 0;
    while (path[length] && !isSeparator(path[length]))
        ++length;
    return length;
}

const wchar_t* skipSeparators(const wchar_t* path)
{
    while (isSeparator(*path))
        ++path;
    return path;
}

}  // namespace

std::wstring VFileName::addBackslash(const std::wstring& path)
{
    if (!path.empty() && path.back() == L'\\')
        return path;
    return path + L'\\';
}

std::wstring VFileName::removeBackslash(const std::wstring& path)
{
    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1]))
        --end;
    return path.substr(0, end);
}

std::wstring VFileName::normalize(const std::wstring& path)
{
    std::wstring text = path;
    for (auto& c : text)
        if (c == L'/')
            c = L'\\';

    std::wstring prefix;
    if (startsWith(text, L"\\\\?\\") || startsWith(text, L"\\\\.\\")) {
        prefix = text.substr(0, 4);
        text.erase(0, 4);
    }
    bool leading = !text.empty() && text[0] == L'\\';
    // A UNC name keeps both of its leading separators: with one it would name a local folder.
    bool unc = text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\';
    bool trailing = text.size() >= 2 && text.back() == L'\\';
    // Components that name the server and share: "\\srv\share", or "UNC\srv\share" in long form.
    size_t uncDepth = unc ? 2 : (prefix == L"\\\\?\\" && startsWith(text, L"UNC\\")) ? 3 : 0;

    std::vector<std::wstring> stack;
    size_t rootCount = 0;  // a drive or a UNC share, which ".." never climbs above
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\\', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring component = text.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == L".")
            continue;
        if (component == L"..") {
            // An ordinary component past the root is popped, a ".." that a relative path cannot
            // resolve is kept, and one at the root of a drive or share is dropped: "a\..\..\b"
            // gives "..\b", but "C:\..\b" gives "C:\b".
            if (!stack.empty() && stack.back() != L".." && stack.size() > rootCount)
                stack.pop_back();
            else if (stack.size() > rootCount || rootCount == 0)
                stack.push_back(component);
            continue;
        }
        stack.push_back(std::move(component));
        // The root grows as its components arrive: for "\\srv\share\x" rootCount goes to 1, then
        // 2, and stays there, so a later ".." can remove x but neither share nor server.
        if (stack.size() == 1 && !leading && isDrive(stack[0]))
            rootCount = 1;
        else if (stack.size() <= uncDepth)
            rootCount = stack.size();
    }

    std::wstring result = prefix;
    if (leading)
        result += unc ? L"\\\\" : L"\\";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i > 0)
            result += L'\\';
        result += stack[i];
    }
    // Where the leading separator is already the whole result, a trailing one would double it:
    // "\.\" gives "\".
    if (trailing && !(leading && stack.empty()))
        result += L'\\';
    return result;
}

std::wstring VFileName::toLongPath(const std::wstring& path)
{
    if (path.size() < 2 || path[1] != L':')
        return path;
    // A bare drive needs its separator, since "\\?\C:" would name the volume and not its root
    // folder.
    if (path.size() == 2)
        return L"\\\\?\\" + addBackslash(path);
    return L"\\\\?\\" + normalize(path);
}

std::wstring VFileName::combine(const std::wstring& base, const std::wstring& part)
{
    // A part with a leading separator would count as rooted and displace the folders of base.
    // Without it, "C:\a" and "\b" give "C:\a\b".
    size_t skip = 0;
    while (skip < part.size() && isSeparator(part[skip]))
        ++skip;
    std::wstring longBase = toLongPath(base);
    wchar_t* combined = nullptr;
    HRESULT result = PathAllocCombine(longBase.c_str(), part.c_str() + skip, PATHCCH_ALLOW_LONG_PATHS, &combined);
    // The API allocates the result; owning it before the check frees it on a throw as well as on
    // return.
    UniqueLocal owner(combined);
    if (result != S_OK)
        throw vexception(
            formatString(L"PathAllocCombine(%s, %s) failed: error code 0x%lx", base, part, static_cast<DWORD>(result)),
            THROW_SITE("VFileName::combine", 70));
    return withoutLongPathPrefix(combined);
}

std::wstring VFileName::removeFileSpec(const std::wstring& path)
{
    std::wstring longPath = toLongPath(normalize(path));
    std::vector<wchar_t> buffer(longPath.begin(), longPath.end());
    buffer.push_back(L'\0');
    HRESULT result = PathCchRemoveFileSpec(buffer.data(), buffer.size());
    // S_FALSE means that there was nothing to remove, as for a root, and is no error.
    if (result != S_OK && result != S_FALSE)
        throw vexception(
            formatString(L"PathCchRemoveFileSpec(%s) failed: error code 0x%lx", path, static_cast<DWORD>(result)),
            THROW_SITE("VFileName::removeFileSpec", 149));
    return withoutLongPathPrefix(buffer.data());
}

int VFileName::compare(const std::wstring& first, const std::wstring& second)
{
    const wchar_t* a = skipLongPathPrefix(first.c_str());
    const wchar_t* b = skipLongPathPrefix(second.c_str());
    // Each round passes one component and the separators after it in both paths, so "C:\a\\b"
    // equals "c:/A/b". Length is judged before letters, which puts "b" before "ab": a consistent
    // order, not an alphabetical one.
    while (*a && *b) {
        size_t lengthA = componentLength(a);
        size_t lengthB = componentLength(b);
        // A longer component is greater whatever its letters.
        if (lengthA != lengthB)
            return lengthA < lengthB ? kFirstLess : kFirstGreater;
        int order = compareNoCase(a, b, lengthA);
        if (order != 0)
            return order < 0 ? kFirstLess : kFirstGreater;
        a = skipSeparators(a + lengthA);
        b = skipSeparators(b + lengthB);
    }
    // At least one path has ended here; the one with components left lies below the other.
    if (!*a && !*b)
        return kEqual;
    return *b ? kFirstIsAncestor : kSecondIsAncestor;
}

std::wstring VFileName::fileName(const std::wstring& path) { return PathFindFileNameW(path.c_str()); }

std::wstring VFileName::extension(const std::wstring& path) { return PathFindExtensionW(path.c_str()); }

std::wstring VFileName::removeExtension(const std::wstring& path)
{
    std::wstring result = path;
    // The call writes a terminator into the string's own buffer but cannot change its size, so the
    // size is set again afterwards.
    PathRemoveExtensionW(result.data());
    result.resize(wcslen(result.c_str()));
    return result;
}

std::wstring VFileName::directory(const std::wstring& path)
{
    // For "C:\a\b.txt" the file name takes 5 of the 10 characters, leaving "C:\a\" and, once
    // trimmed, "C:\a".
    return removeBackslash(path.substr(0, path.size() - fileName(path).size()));
}

bool VFileName::isPrefix(const std::wstring& prefix, const std::wstring& path)
{
    return PathIsPrefixW(prefix.c_str(), path.c_str()) != FALSE;
}

std::wstring VFileName::quoteSpaces(const std::wstring& path)
{
    // The quoted form of a longer path cannot fit the shell's MAX_PATH buffer: it stays as it is
    // rather than being cut to the buffer.
    if (path.size() > MAX_PATH)
        return path;
    wchar_t buffer[MAX_PATH + 1];
    path.copy(buffer, path.size());
    buffer[path.size()] = L'\0';
    PathQuoteSpacesW(buffer);
    return buffer;
}

const wchar_t* VFileName::skipLongPathPrefix(const wchar_t* path)
{
    // The tests stop at a terminator, so a shorter path is not read past its end. The result
    // points into path and is valid only as long as path is.
    if (path[0] == L'\\' && (path[1] == L'\\' || path[1] == L'?') && path[2] == L'?' && path[3] == L'\\')
        return path + 4;
    return path;
}
