#include "file_tree_fixture.h"

#include <random>

namespace treetest {

namespace {

void collect(const std::wstring& folder, const std::wstring& prefix, std::set<std::wstring>& found)
{
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                               !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        found.insert(prefix + name + (directory ? L"\\" : L""));
        if (directory)
            collect(folder + L"\\" + name, prefix + name + L"\\", found);
    } while (FindNextFileW(search, &data));
    FindClose(search);
}

}  // namespace

std::set<std::wstring> treeOf(const std::wstring& folder)
{
    std::set<std::wstring> found;
    collect(folder, L"", found);
    return found;
}

void writeTree(const std::wstring& folder, const std::vector<std::wstring>& entries)
{
    for (const auto& entry : entries) {
        const std::wstring path = folder + L"\\" + entry;
        std::filesystem::create_directories(nativePath(path.substr(0, path.find_last_of(L'\\'))));
        if (entry.back() != L'\\')
            proctest::writeFile(path, narrow(entry));
    }
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isReadOnly(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

WorkFolder::WorkFolder(wchar_t drive)
{
    std::random_device random;
    path_ = std::wstring(1, drive) + L":\\torvel-tree-" + std::to_wstring(random());
    std::filesystem::create_directories(nativePath(path_));
}

WorkFolder::~WorkFolder()
{
    std::error_code error;
    const auto native = nativePath(path_);
    // Read-only files left by a failing test would stop the removal under Windows.
    for (auto it = std::filesystem::recursive_directory_iterator(native, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                     error);
    std::filesystem::remove_all(native, error);
}

void TwoVolumes::SetUp()
{
    // Wine's drives are folders of the host: D: is another volume where it lies on another file system.
    if (underWine() && !exists(L"D:\\"))
        GTEST_SKIP() << "this Wine prefix has no D: drive (scripts/test maps one to a folder on another file system)";
    std::filesystem::create_directories(nativePath(L"D:\\"));
}

Holder::Holder(const std::wstring& path, bool shareDelete)
    : testsupport::Holder(narrow(nativePath(proctest::helperPath()).wstring()),
                          {shareDelete ? "holdshared" : "hold", narrow(path)}, path)
{
}

}  // namespace treetest
