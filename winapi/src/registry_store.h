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
    std::map<std::wstring, Value> values;                 // by upper-cased name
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

// The file text: "Windows Registry Editor Version 5.00", then one [section] per key.
struct ParsedFile {
    Key tree;
    // False when a line could not be read: the file is not rewritten over it.
    bool clean = true;
};
ParsedFile parseRegistryFile(const std::string& bytes);
std::string formatRegistryFile(const Key& tree);

// The tree of $WINAPI_ROOT/registry.reg, shared by every process of the machine: each call
// re-reads the file when another process or a person changed it.
// Runs the reader on the current tree under a shared lock of the file.
LONG readRegistry(const std::function<LONG(const Key& tree)>& reader);
// Runs the change on the current tree under an exclusive lock and writes the file atomically
// when the change reports one.
LONG modifyRegistry(const std::function<LONG(Key& tree, bool& changed)>& change);

}  // namespace winapi::reg
