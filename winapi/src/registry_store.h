// The registry's tree, its text file and the store that shares it between processes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace winapi::reg {

// Data is kept as the API hands it over: string types in this build's wchar_t units.
struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Names match without regard to case; each keeps the case it was first written with.
struct Key {
    std::wstring name;
    std::map<std::wstring, Value> values;                  // by upper-cased name
    std::map<std::wstring, std::unique_ptr<Key>> subkeys;  // by upper-cased name

    Key* subkey(const std::wstring& keyName) const;
    Key& addSubkey(const std::wstring& keyName);
    const Value* value(const std::wstring& valueName) const;
    void setValue(Value v);
};

bool isStringType(DWORD type);
// String data as text in this build's wchar_t units, and back.
std::wstring wideFromData(const std::vector<BYTE>& data);
std::vector<BYTE> dataFromWide(const std::wstring& text);

// The predefined roots as the file names them; the tree's top level holds one key for each.
struct Root {
    HKEY handle;
    const wchar_t* name;
};
extern const Root kRoots[5];

// Windows' own limits, which the file must keep as well: a name longer or a key deeper than
// these is refused when written and makes a file that holds one damaged.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxKeyDepth = 512;  // keys below a root, the root not counted

// Whether the file can carry a key or value name unchanged. Value names are quoted with \\ and
// \" escaped; key names stand unquoted in their section line. Neither may hold a control
// character (U+0000 to U+001F: a line feed would end the line, and the format has no escape
// for any of them) or a code point that UTF-8 cannot encode (a lone surrogate); the API
// refuses such names with ERROR_INVALID_PARAMETER.
bool nameFitsFile(const std::wstring& name);

// The file text: "Windows Registry Editor Version 5.00", then one [section] per key.
struct ParsedFile {
    Key tree;
    // False when the file is damaged (not valid text, no header, a line that cannot be read, a
    // limit broken): then nothing is read from it, and it is not rewritten over a person's text.
    bool clean = true;
    size_t damagedLine = 0;  // 1-based
    std::string damage;      // what is wrong on that line
};
// Parses the whole file text without recursion; never throws on any input but allocation failure.
ParsedFile parseRegistryFile(const std::string& bytes);
// The registry before anything was written: the roots alone.
ParsedFile emptyRegistry();
std::string formatRegistryFile(const Key& tree);

// The tree of $WINAPI_ROOT/registry.reg, shared by every process of the machine: each call
// re-reads the file when another process or a person changed it.
// Runs the reader on the current tree: the one read last, while the file and the count of
// writes show that nobody changed it since.
LONG readRegistry(const std::function<LONG(const Key& tree)>& reader);
// The same, with the time (in FILETIME units) this process last found the tree changed.
LONG readRegistryDated(const std::function<LONG(const Key& tree, uint64_t changed)>& reader);
// Runs the change on the current tree under an exclusive lock and writes the file atomically
// when the change reports one.
LONG modifyRegistry(const std::function<LONG(Key& tree, bool& changed)>& change);

}  // namespace winapi::reg
