// A snapshot of the process environment in which names match without regard to case, as
// Windows treats them.
#pragma once

#include <map>
#include <string>

// Orders names as the C runtime's _wcsicmp does: code units compared with A-Z folded to a-z.
struct EnvironmentNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Reading an absent name through operator[] inserts it empty: ask exist first.
class VEnvironmentVariables : public std::map<std::wstring, std::wstring, EnvironmentNameLess> {
public:
    // Adds the process's environment; entries already held keep the spelling of their names.
    void load();
    // Adds the entries of an environment block: "NAME=value" entries, each ended by a zero,
    // the block by an empty entry. A later entry replaces an earlier one of the same name.
    void parse(const wchar_t* block);
    bool exist(const std::wstring& name) const;
};
