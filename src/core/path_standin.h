// Temporary: the three path operations the file and directory helpers need, until core/path.h lands.
#pragma once

#include <string>

namespace standin {

struct VFileName {
    static std::wstring removeBackslash(std::wstring path)
    {
        while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
            path.pop_back();
        return path;
    }

    static std::wstring toLongPath(const std::wstring& path)
    {
        if (path.size() < 2 || path[1] != L':')
            return path;
        // The separator makes this the root folder: "\\?\C:" alone would name the volume.
        if (path.size() == 2)
            return L"\\\\?\\" + path + L"\\";
        std::wstring result = path;
        for (auto& c : result)
            if (c == L'/')
                c = L'\\';
        return L"\\\\?\\" + result;
    }

    static std::wstring removeFileSpec(const std::wstring& path)
    {
        std::wstring p = path;
        for (auto& c : p)
            if (c == L'/')
                c = L'\\';
        if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\??\\", 0) == 0)
            p = p.substr(4);
        // A drive root is its own parent, and a bare "C:" is answered as "C:\".
        if (p.size() >= 2 && p[1] == L':' && p.size() <= 3)
            return p.substr(0, 2) + L"\\";
        size_t slash = p.find_last_of(L'\\');
        // A single name has no parent to give, hence the empty result.
        if (slash == std::wstring::npos)
            return std::wstring();
        if (slash == 0)
            return L"\\";
        // The separator at index 2 belongs to the root and is kept: "C:\a" gives "C:\", while
        // "C:\a\b", cut at index 4, gives "C:\a".
        if (slash == 2 && p[1] == L':')
            return p.substr(0, 3);
        return p.substr(0, slash);
    }
};

}  // namespace standin
