/*
 * Builds, reads and removes the file trees of the tests, and reads or changes the owner and access
 * list of single files. Paths come in Windows form and pass through nativePath before
 * std::filesystem, streams or host calls see them, while the Win32 calls take them as they are.
 * The owner helpers exist twice, for the host's own calls and for Windows. Helpers that change an
 * owner or access list return an empty string on success and otherwise the reason as text.
 */
#include "file_tree_fixture.h"

#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace treetest {

namespace {

// Goes down the tree depth first. The prefix is empty or ends in a backslash, so "c.txt" found
// under the prefix "sub\" is stored as "sub\c.txt".
void collect(const std::wstring& folder, const std::wstring& prefix, std::set<std::wstring>& found)
{
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A folder that is missing or cannot be listed adds nothing and so looks like an empty one.
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        // Following these two entries would make the recursion endless.
        if (name == L"." || name == L"..")
            continue;
        // A directory link counts as a plain entry: it gets no trailing backslash and is not
        // entered, so a link to a parent cannot cause a loop.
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

// Everything up to the last backslash is created as directories, so "empty\" makes a directory and
// no file. Each file holds its own relative path as content, which tells files apart after a move.
// Entries must not be empty, because back() is called on them.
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
    // The failure value has all bits set, so without the first test a missing file would count as
    // read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

#ifndef _WIN32
namespace {

long hostOwnerOf(const std::wstring& path)
{
    struct stat info {};
    // A path that cannot be examined gives -1, the same value that the Windows variant returns for
    // every path.
    return stat(nativePath(path).c_str(), &info) == 0 ? static_cast<long>(info.st_uid) : -1;
}

}  // namespace

std::string giveToAnotherAccount(const std::wstring& path)
{
    constexpr uid_t kNobody = 65534;
    // Owner and group both change, which normally takes root.
    if (chown(nativePath(path).c_str(), kNobody, kNobody) != 0)
        return "chown to 65534 failed (errno " + std::to_string(errno) + "): the tests run as another user than root";
    return {};
}
#else
namespace {

long hostOwnerOf(const std::wstring&) { return -1; }

}  // namespace

std::string giveToAnotherAccount(const std::wstring& path)
{
    // The local service account: an owner other than the caller, which Windows accepts only with
    // the restore privilege.
    PSID service = nullptr;
    // The SID is allocated by the system and freed with LocalFree as soon as the owner call has
    // used it.
    if (!ConvertStringSidToSidW(L"S-1-5-19", &service))
        return "ConvertStringSidToSid failed";
    std::wstring name = path;
    const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, service,
                                               nullptr, nullptr, nullptr);
    LocalFree(service);
    if (result != ERROR_SUCCESS)
        return "setting another account as the owner failed with error " + std::to_string(result);
    // Success of the call is not enough: the owner is read back and compared as text.
    if (stateOf(path).owner != L"S-1-5-19")
        return "the owner set is not the one reported afterwards (Wine keeps no owner set on a file)";
    return {};
}
#endif

std::string denyEveryone(const std::wstring& path)
{
    PSID everyone = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-1-0", &everyone))
        return "ConvertStringSid failed";
    // ACCESS_DENIED_ACE already counts the first four bytes of the SID, so the buffer is slightly
    // larger than needed: 8 + 12 + 12 = 32 bytes where 28 would do.
    std::vector<BYTE> list(sizeof(ACL) + sizeof(ACCESS_DENIED_ACE) + GetLengthSid(everyone));
    auto* dacl = reinterpret_cast<PACL>(list.data());
    const bool made = InitializeAcl(dacl, static_cast<DWORD>(list.size()), ACL_REVISION) &&
                      AddAccessDeniedAceEx(dacl, ACL_REVISION, 0, GENERIC_ALL, everyone);
    // The entry holds its own copy of the SID by now.
    LocalFree(everyone);
    if (!made)
        return "making the access list failed with error " + std::to_string(GetLastError());
    std::wstring name = path;
    // The protected flag keeps entries of the parent folder out, so the single deny entry is the
    // whole list. The owner can still replace it, a right that Windows grants implicitly.
    const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS)
        return "setting the access list failed with error " + std::to_string(result);
    return {};
}

std::ostream& operator<<(std::ostream& out, const FileState& state)
{
    // A stream of its own keeps the octal setting out of the caller's stream; a mode of 420 prints
    // as 0644.
    std::ostringstream perms;
    perms << std::oct << state.perms;
    return out << "content \"" << state.content << "\", " << (state.readOnly ? "read-only" : "writable") << ", mode 0"
               << perms.str() << ", owner " << narrow(state.owner) << ", access list of " << state.dacl.size()
               << " bytes, host owner " << state.hostOwner;
}

// Collects what it can without throwing on a missing file. If the security query fails, the state
// comes back early with owner and access list still at their defaults.
FileState stateOf(const std::wstring& path)
{
    FileState state;
    std::ifstream file(nativePath(path), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    state.content = content.str();
    state.readOnly = isReadOnly(path);
    std::error_code error;
    // With the error argument a failing query gives perms::unknown instead of an exception.
    state.perms = static_cast<unsigned>(std::filesystem::status(nativePath(path), error).permissions());
    state.hostOwner = hostOwnerOf(path);
    std::wstring name = path;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return state;
    LPWSTR text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
        state.owner = text;
        LocalFree(text);
    }
    // owner and dacl point into the descriptor, so both are copied before it is freed. An empty
    // list still has its header bytes, which sets it apart from no list at all.
    if (dacl) {
        const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
        state.dacl.assign(bytes, bytes + dacl->AclSize);
    }
    LocalFree(descriptor);
    return state;
}

WorkFolder::WorkFolder(wchar_t drive)
{
    std::random_device random;
    // The random number keeps work folders on the same drive apart.
    path_ = std::wstring(1, drive) + L":\\torvel-tree-" + std::to_wstring(random());
    std::filesystem::create_directories(nativePath(path_));
}

// Uses the overloads that report through an error code, since a destructor must not throw.
// Cleaning up is best effort.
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

// Skipping in SetUp keeps the test body from running at all. Only Wine without a D: drive skips;
// elsewhere the drive is expected to exist.
void TwoVolumes::SetUp()
{
    // Wine's drives are folders of the host: D: is another volume where it lies on another file system.
    if (underWine() && !exists(L"D:\\"))
        GTEST_SKIP() << "this Wine prefix has no D: drive (scripts/test maps one to a folder on another file system)";
    std::filesystem::create_directories(nativePath(L"D:\\"));
}

// shareDelete only selects the helper's mode word. The helper gets the path in narrow form, the
// base class also keeps to the wide one.
Holder::Holder(const std::wstring& path, bool shareDelete)
    : testsupport::Holder(narrow(nativePath(proctest::helperPath()).wstring()),
                          {shareDelete ? "holdshared" : "hold", narrow(path)}, path)
{
}

}  // namespace treetest
