#include "platform/file_rename.h"

#include <exception>
#include <vector>

#include <aclapi.h>

#include "core/directory.h"
#include "core/exception.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/open_file_holders.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/security_descriptor.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "platform/acl.h"
#include "platform/file_remove.h"
#include "platform/sid.h"
#include "platform/token.h"

namespace RunTime {

namespace {

constexpr DWORD kSourceSecurity =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
constexpr wchar_t kSecurityPrivilege[] = L"SeSecurityPrivilege";
constexpr wchar_t kRestorePrivilege[] = L"SeRestorePrivilege";
constexpr int kFileMoveAttempts = 100;

// "SeSecurityPrivilege" and "SeRestorePrivilege" for its lifetime: disabled again, in reverse
// order, on every way out.
class PrivilegesForSecurity {
public:
    PrivilegesForSecurity()
    {
        setPrivilege(kSecurityPrivilege, true);
        try {
            setPrivilege(kRestorePrivilege, true);
        } catch (...) {
            disable(kSecurityPrivilege);
            throw;
        }
    }
    ~PrivilegesForSecurity()
    {
        disable(kRestorePrivilege);
        disable(kSecurityPrivilege);
    }
    PrivilegesForSecurity(const PrivilegesForSecurity&) = delete;
    PrivilegesForSecurity& operator=(const PrivilegesForSecurity&) = delete;

private:
    static void disable(const wchar_t* name) noexcept
    {
        try {
            setPrivilege(name, false);
        } catch (...) {
        }
    }
};

// Reads the source's descriptor and prepares the destination; true when the destination was made here.
bool prepareDestination(const std::wstring& source, const std::wstring& destination, DWORD flags)
{
    PrivilegesForSecurity privileges;
    PSECURITY_DESCRIPTOR raw = nullptr;
    getFileSecurityInfo(source, kSourceSecurity, nullptr, nullptr, nullptr, nullptr, &raw);
    UniqueLocal descriptor(raw);
    bool notDirectory = false;
    if (VDirectory::exist(destination, &notDirectory)) {
        if ((flags & 0xFF) == 0)
            throw vexception(formatString(L"Directory %s already exists", destination), THROW_SITE("renameDir", 809));
        if (notDirectory)
            throw vexception(formatString(L"File %s already exists", destination), THROW_SITE("renameDir", 811));
        setFileAccess(destination, DACL_SECURITY_INFORMATION, descriptor.get());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    VDirectory::createDirectory(destination, &attributes);
    return true;
}

std::wstring describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const vexception& e) {
        return e.toString();
    } catch (const std::exception& e) {
        return wstr(e.what(), CP_ACP);
    } catch (...) {
        return L"unknown error";
    }
}

// What the rebuild has moved so far, by plain entry names, for the rollback. A directory merged
// into one the destination already had cannot be moved back whole: that would take the
// destination's own entries along into the source.
struct Moved {
    std::vector<std::wstring> files;
    std::vector<std::wstring> directories;
    std::vector<std::wstring> merged;
};

void rebuild(const std::wstring& source, const std::wstring& destination, DWORD flags, Moved& moved)
{
    VFileFinder finder;
    for (bool found = finder.first(VFileName::combine(source, L"*.*")); found; found = finder.next()) {
        if (finder.isDots())
            continue;
        const std::wstring name = finder.name();
        const std::wstring child = VFileName::combine(source, name);
        const std::wstring target = VFileName::combine(destination, name);
        // A link is moved as the link it is, never walked: its target is not part of this tree.
        if (finder.isDirectory() && !isLink(child)) {
            if (VFileName::isPrefix(child, destination))
                continue;
            const bool merging = VDirectory::exist(target);
            renameDir(child, target, flags);
            (merging ? moved.merged : moved.directories).push_back(name);
            continue;
        }
        try {
            renameFile(child, target, kFileMoveAttempts);
            moved.files.push_back(name);
        } catch (const VFileNotFoundException&) {
            // Gone meanwhile: nothing to move, nothing to move back.
        }
    }
    if (!VFileName::isPrefix(source, destination))
        removeDir(source, true, recyclerPath(source));
}

// Moves back what the rebuild moved. The first error stays the one reported; a failure here is
// logged beside it, since it leaves the tree split between the two places.
void rollBack(const std::wstring& source, const std::wstring& destination, const Moved& moved, bool created,
              const std::exception_ptr& first)
{
    try {
        for (const auto& name : moved.files)
            renameFile(VFileName::combine(destination, name), VFileName::combine(source, name), 1);
        for (const auto& name : moved.directories)
            renameDir(VFileName::combine(destination, name), VFileName::combine(source, name),
                      MOVEFILE_REPLACE_EXISTING);
        if (created)
            removeDir(destination, true, std::wstring());
        if (!moved.merged.empty())
            log(LogManager::Error,
                L"The rename of %s to %s failed; the directories merged into the destination's own stay there, the "
                L"tree is split between both: %s. First error: %s",
                source, destination, join(moved.merged, L", "), describe(first));
    } catch (...) {
        log(LogManager::Error,
            L"The rename of %s to %s failed and moving back failed too; the tree is split between both. First error: "
            L"%s. Rollback error: %s",
            source, destination, describe(first), describe(std::current_exception()));
    }
}

// Makes the folder with an entry for the accounts the handler runs as only, nothing inherited
// from above: no other account can read what is put in it or plant anything in it. fresh: the
// name must be new, so that an entry or link planted under it fails the call.
void createPrivateFolder(const std::wstring& path, bool fresh)
{
    SecurityDescriptor security(
        SecurityEntryList(VSID::system(), GENERIC_ALL, false) + SecurityEntryList(VSID::admins(), GENERIC_ALL, true),
        false);
    THROW_IF_WIN32_BOOL_FALSE(SetSecurityDescriptorControl(security.descriptor(), SE_DACL_PROTECTED, SE_DACL_PROTECTED),
                              L"SetSecurityDescriptorControl", "tempPath", 1046);
    if (!fresh)
        VDirectory::createDirectory(path, security.attributes());
    else
        THROW_IF_WIN32_BOOL_FALSE(CreateDirectoryW(VFileName::toLongPath(path).c_str(), security.attributes()),
                                  formatString(L"CreateDirectory(%s)", path), "tempPath", 1046);
}

// Rights on a folder that let an account put entries in it, or take it over.
constexpr DWORD kPlantingRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// The system, administrators and the account this process runs as.
bool isTrusted(PSID sid, const Sid& self)
{
    return sid && (EqualSid(sid, VSID::system().get()) || EqualSid(sid, VSID::admins().get()) ||
                   (!self.empty() && EqualSid(sid, self.get())));
}

// Owned by a trusted account, and no other account may add entries to it or take it over.
bool isPrivateFolder(const std::wstring& path)
{
    Sid self;
    self.loadFromProcess(GetCurrentProcess());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    getFileSecurityInfo(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
                        &raw);
    UniqueLocal descriptor(raw);
    // No list at all lets everyone do everything.
    if (!isTrusted(owner, self) || !dacl)
        return false;
    Acl entries;
    entries.copy(dacl);
    for (const Ace& entry : entries) {
        const bool applies = entry.type() == ACCESS_ALLOWED_ACE_TYPE && !(entry.flags() & INHERIT_ONLY_ACE);
        if (applies && (mapFileGenericRights(entry.mask()) & kPlantingRights) && !isTrusted(entry.sid(), self))
            return false;
    }
    return true;
}

}  // namespace

void renameDir(const std::wstring& source, const std::wstring& destination, DWORD flags)
{
    operation::rethrow(
        OPERATION_SITE("renameDir", 791, 869),
        [&] {
            // Only a completed rebuild tags the span; a single move leaves before the tag.
            if (MoveFileExW(VFileName::toLongPath(source).c_str(), VFileName::toLongPath(destination).c_str(),
                            flags & 0xFF))
                return operation::untagged();
            const bool created = prepareDestination(source, destination, flags);
            Moved moved;
            try {
                rebuild(source, destination, flags, moved);
            } catch (...) {
                const std::exception_ptr first = std::current_exception();
                rollBack(source, destination, moved, created, first);
                std::rethrow_exception(first);
            }
            return operation::tagged();
        },
        L"Unable to call RenameDir(%s, %s)", source, destination);
}

void renameFile(const std::wstring& source, const std::wstring& destination, int attempts)
{
    // Nothing moved must not pass for a move.
    if (attempts <= 0)
        THROW_WIN32(ERROR_INVALID_PARAMETER, L"Rename file '" + source + L"' to '" + destination + L"'", "renameFile",
                    785);
    const std::wstring from = VFileName::toLongPath(source);
    const std::wstring to = VFileName::toLongPath(destination);
    for (;;) {
        --attempts;
        if (MoveFileW(from.c_str(), to.c_str()))
            return;
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION && attempts > 0) {
            cancelableSleep(100);
            continue;
        }
        if (error == ERROR_SHARING_VIOLATION) {
            const std::set<std::wstring> holders = getProccessesByOpenedFile(source);
            if (!holders.empty())
                THROW_WIN32(
                    error,
                    formatString(L"Rename file '%s' to '%s'. Processes: %s", source, destination, join(holders, L"\n")),
                    "renameFile", 782);
        }
        THROW_WIN32(error, L"Rename file '" + source + L"' to '" + destination + L"'", "renameFile", 785);
    }
}

void setFileAccess(const std::wstring& path, DWORD information, PSECURITY_DESCRIPTOR descriptor)
{
    THROW_IF_WIN32_BOOL_FALSE(SetFileSecurityW(VFileName::toLongPath(path).c_str(), information, descriptor),
                              formatString(L"SetFileSecurity(%s)", path), "setFileAccess", 534);
}

void getFileSecurityInfo(const std::wstring& path, DWORD information, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                         PSECURITY_DESCRIPTOR* descriptor)
{
    std::wstring name = VFileName::toLongPath(path);
    THROW_IF_WIN32_ERROR(
        GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, information, owner, group, dacl, sacl, descriptor),
        formatString(L"GetNamedSecurityInfo(%s)", path), "getFileSecurityInfo", 521);
}

void setPrivilege(const std::wstring& name, bool enable)
{
    // Opened with the process's rights: the security work around it runs also while the thread
    // impersonates a client that may not adjust its own token.
    const UniqueHandle token =
        openThreadOrProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, true,
                                 {"setPrivilege", L"OpenThreadToken", 695, L"OpenProcessToken", 697});
    LUID luid{};
    THROW_IF_WIN32_BOOL_FALSE(LookupPrivilegeValueW(nullptr, name.c_str(), &luid), L"LookupPrivilegeValue",
                              "setPrivilege", 701);
    adjustPrivilege(token.get(), luid, enable, L"AdjustTokenPrivileges", "setPrivilege", 711);
}

std::wstring tempPath()
{
    const DWORD n = GetTempPathW(0, nullptr);
    if (n == 0)
        THROW_LAST_ERROR(L"GetTempPath", "tempPath", 1044);
    std::vector<wchar_t> buffer(n + 1);
    const DWORD length = GetTempPathW(n + 1, buffer.data());
    const std::wstring path(buffer.data(), length);
    if (!VDirectory::exist(path)) {
        createPrivateFolder(path, false);
        return path;
    }
    if (isPrivateFolder(path))
        return path;
    // Whatever lies in a folder that others may write to can have been planted there, and
    // securing a shared folder would lock its other users out: a fresh folder of our own holds
    // nothing but what we put in it.
    const std::wstring fresh = VFileName::combine(path, L"{" + uniqueName(true) + L"}");
    createPrivateFolder(fresh, true);
    log(LogManager::Warning, L"The temporary folder '%s' is open to other accounts; '%s' is used instead", path, fresh);
    return fresh + L"\\";
}

}  // namespace RunTime

void VDirectory::rename(const std::wstring& source, const std::wstring& destination, DWORD flags)
{
    RunTime::renameDir(source, destination, flags);
}
