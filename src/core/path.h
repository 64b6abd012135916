// Path-name operations on wide strings: purely textual, no file system access.
#pragma once

#include <string>

#include <windows.h>

class VFileName {
public:
    // Results of compare.
    static constexpr int kEqual = 0;
    static constexpr int kSecondIsAncestor = 1;
    static constexpr int kFirstIsAncestor = 2;
    static constexpr int kFirstLess = 3;
    static constexpr int kFirstGreater = 4;

    // Appends "\" unless the path already ends with one (a trailing "/" does not count).
    static std::wstring addBackslash(const std::wstring& path);
    // Removes every trailing "\" and "/".
    static std::wstring removeBackslash(const std::wstring& path);
    // Drive-letter paths in "\\?\" form, normalised; every other path unchanged.
    static std::wstring toLongPath(const std::wstring& path);
    // "/" to "\", doubled separators and "." dropped, ".." folded; keeps a "\\?\" or "\\.\" prefix.
    static std::wstring normalize(const std::wstring& path);
    // part below base (leading separators of part ignored), "." and ".." resolved; throws vexception.
    static std::wstring combine(const std::wstring& base, const std::wstring& part);
    // The parent of the path; a root stays as it is. Throws vexception.
    static std::wstring removeFileSpec(const std::wstring& path);
    // Component-wise, case-insensitive, ignoring separators' kind and count and the long-path prefix.
    static int compare(const std::wstring& first, const std::wstring& second);
    static std::wstring fileName(const std::wstring& path);
    // The extension with its dot, or empty.
    static std::wstring extension(const std::wstring& path);
    static std::wstring removeExtension(const std::wstring& path);
    // The path without its last component and without trailing separators.
    static std::wstring directory(const std::wstring& path);
    static bool isPrefix(const std::wstring& prefix, const std::wstring& path);
    // A path with a blank in double quotes, when the quoted form fits MAX_PATH.
    static std::wstring quoteSpaces(const std::wstring& path);
    // Past a leading "\\?\" or "\??\".
    static const wchar_t* skipLongPathPrefix(const wchar_t* path);
};
