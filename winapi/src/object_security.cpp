// The security of named objects and of handles. Linux keeps no Windows descriptor, so files,
// directories and registry keys keep theirs in a side store under the machine root, keyed by the
// object's path; an object without an entry has the descriptor Windows would give a new one.
// Reading and changing a descriptor goes through the one access check of this layer.
#include "internal.h"
#include "security_internal.h"

#include <winreg.h>
#include <winuser.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "unique_fd.h"

namespace winapi {

namespace {

// The fixed part of a self-relative descriptor: revision, a reserved byte, a two-byte control word
// and four four-byte offsets, which makes 1 + 1 + 2 + 16 = 20.
constexpr size_t kRelativeHeader = 20;
// The low parts of the identifiers of the privileges that stand in for access rights.
constexpr DWORD kTakeOwnership = 9;
constexpr DWORD kBackup = 17;
constexpr DWORD kRestore = 18;

// Copied byte by byte because the offset may not be aligned for a DWORD. The value is in the byte
// order of the machine.
DWORD readDword(const BYTE* data)
{
    DWORD v;
    std::memcpy(&v, data, 4);
    return v;
}
void writeDword(BYTE* data, DWORD v) { std::memcpy(data, &v, 4); }

// The caller must hold the token's lock. The user's own SID always matches; a group that is
// neither enabled nor marked deny-only matches in neither case.
bool sidIn(const TokenData& token, const SidBytes& sid, bool forDenial)
{
    if (token.user == sid)
        return true;
    for (const auto& group : token.groups) {
        if (group.sid != sid)
            continue;
        // A deny-only group counts for denials and never for grants.
        if (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY)
            return forDenial;
        if (group.attributes & SE_GROUP_ENABLED)
            return true;
    }
    return false;
}

bool isOwner(const SecurityState& state, const TokenData& token)
{
    // An empty owner matches nobody. Passing false means that a deny-only group does not make its
    // members owners.
    return !state.owner.empty() && sidIn(token, state.owner, false);
}

// ---- the side store ----

std::string storeDirectory() { return machineRoot() + "/security"; }

// Turns a key of any length into a fixed file name of sixteen hex digits. Two keys may share a
// hash, so loadStored compares the full key in the file. Changing the constants would leave every
// existing entry unfound.
std::string storeFile(const std::string& key)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : key)
        hash = (hash ^ c) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
    return storeDirectory() + name;
}

// Held by the callers across resolving, checking and saving, so the steps act on one state of the
// store. The mutex is not recursive, so resolveFile, loadStored and saveStored must not take it
// themselves.
std::mutex& storeLock()
{
    static std::mutex lock;
    return lock;
}

// An entry records the key and, for files, the identity of the file it was written for, so a
// new file that takes a removed one's path does not inherit its security.
struct Stored {
    std::string key;
    // Stays 0 for registry keys, which are recognised by their name alone.
    uint64_t identity = 0;
};

// An entry is a four-byte key length, the key, eight bytes of identity and then the descriptor,
// hence the fixed 12. With the key "key:A" of 5 bytes, the identity starts at 9 and the descriptor
// at 17.
bool loadStored(const Stored& wanted, SecurityState& state)
{
    UniqueFd fd(::open(storeFile(wanted.key).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::vector<BYTE> data;
    BYTE chunk[4096];
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    if (data.size() < 12)
        return false;
    DWORD keyLength = readDword(data.data());
    if (data.size() < 12 + keyLength)
        return false;
    std::string key(reinterpret_cast<const char*>(data.data() + 4), keyLength);
    uint64_t identity;
    std::memcpy(&identity, data.data() + 4 + keyLength, 8);
    // A different key means a shared hash, and a different identity means another file at the same
    // path. Both count as having no entry.
    if (key != wanted.key || identity != wanted.identity)
        return false;
    // A refused descriptor may leave the state partly filled; the callers then assign the default
    // state over the whole of it.
    return fromSelfRelative(data.data() + 12 + keyLength, data.size() - 12 - keyLength, state);
}

DWORD saveStored(const Stored& where, const SecurityState& state)
{
    std::vector<BYTE> data(4);
    writeDword(data.data(), static_cast<DWORD>(where.key.size()));
    data.insert(data.end(), where.key.begin(), where.key.end());
    BYTE identity[8];
    std::memcpy(identity, &where.identity, 8);
    data.insert(data.end(), identity, identity + 8);
    // Owner, group and access list are written together whichever part was changed, because the
    // file replaces the former entry completely.
    auto descriptor =
        toSelfRelative(state, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    data.insert(data.end(), descriptor.begin(), descriptor.end());
    ::mkdir(storeDirectory().c_str(), 0700);
    // Written whole and renamed into place, so a reader never sees half an entry.
    std::string path = storeFile(where.key);
    // The process id keeps two processes from writing the same temporary file; threads of one
    // process are kept apart by storeLock().
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return errnoToWin32(errno);
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        DWORD error = errnoToWin32(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        DWORD error = errnoToWin32(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

// ---- named objects ----

const GENERIC_MAPPING kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
const GENERIC_MAPPING kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
// Used for every handle whose object does not bring a mapping of its own.
const GENERIC_MAPPING kKernelMapping = {STANDARD_RIGHTS_READ, STANDARD_RIGHTS_WRITE, STANDARD_RIGHTS_EXECUTE,
                                        STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | SPECIFIC_RIGHTS_ALL};

// Files of root belong to the administrators group, so members of that group count as their owner.
SidBytes ownerOfUid(uid_t uid) { return uid == 0 ? adminsSid() : linuxUserSid(uid); }

// What Windows gives an object created under a folder with the default entries: full control
// for administrators, the system and the creator, read and run for users, all inherited.
SecurityState defaultState(const SidBytes& owner, const SidBytes& group, ACCESS_MASK all, ACCESS_MASK read,
                           bool container)
{
    // Entries on a container are also marked to pass on to the files and folders below it; on a
    // plain file those flags are left out.
    BYTE flags = static_cast<BYTE>(INHERITED_ACE | (container ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0));
    std::vector<AceSpec> entries = {{ACCESS_ALLOWED_ACE_TYPE, flags, all, adminsSid()},
                                    {ACCESS_ALLOWED_ACE_TYPE, flags, all, systemSid()}};
    // An owner that is the administrators group already has its entry, so a file of root gets
    // three entries and a file of another user four.
    if (owner != adminsSid())
        entries.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, all, owner});
    entries.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, read, usersSid()});
    SecurityState state;
    state.owner = owner;
    state.group = group;
    state.dacl = buildAcl(entries);
    return state;
}

// What a name resolves to: where its entry is kept, its present security, and how generic rights
// translate for its kind. A setter changes the state and saves it under the same stored key.
struct Named {
    Stored stored;
    SecurityState state;
    GENERIC_MAPPING mapping;
};

// A file or folder by its Linux path; *stored tells whether its descriptor was set, else it has
// the default one.
DWORD resolveFile(const std::string& path, Named& named, bool* stored = nullptr)
{
    // stat follows symbolic links, so the owner, group and identity are those of the target.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin32(errno);
    // The resolved path makes every spelling of one file, through links or "..", lead to the same
    // entry. If it cannot be resolved, the path as given is the key.
    char* real = ::realpath(path.c_str(), nullptr);
    named.stored.key = "file:" + std::string(real ? real : path.c_str());
    std::free(real);
    // Mixes device and inode number into one value. It is only ever compared for equality.
    named.stored.identity = (static_cast<uint64_t>(info.st_dev) << 40) ^ static_cast<uint64_t>(info.st_ino);
    named.mapping = kFileMapping;
    const bool found = loadStored(named.stored, named.state);
    if (!found)
        named.state = defaultState(ownerOfUid(info.st_uid), linuxGroupSid(info.st_gid), FILE_ALL_ACCESS,
                                   FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, S_ISDIR(info.st_mode));
    if (stored)
        *stored = found;
    return ERROR_SUCCESS;
}

DWORD resolveNamed(LPCWSTR name, SE_OBJECT_TYPE type, Named& named)
{
    if (!name || !*name)
        return ERROR_INVALID_PARAMETER;
    if (type == SE_FILE_OBJECT)
        return resolveFile(toLinuxPath(name), named);
    if (type == SE_REGISTRY_KEY) {
        // Registry names ignore case, so the key is folded to upper case and two spellings share
        // one entry. The prefix keeps it apart from a file of the same name. Whether the registry
        // key exists is not tested here.
        named.stored.key = "key:" + toUtf8(upper(name));
        named.mapping = kKeyMapping;
        if (!loadStored(named.stored, named.state))
            named.state = defaultState(adminsSid(), systemSid(), KEY_ALL_ACCESS, KEY_READ, true);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

// ---- handles ----

struct HandleSecurity {
    std::mutex lock;
    // Ordering by owner compares the control blocks and not the addresses, so it stays stable
    // after an object dies, and a new object at a reused address does not take over the old state.
    // The weak pointers do not keep the objects alive.
    std::map<std::weak_ptr<Object>, SecurityState, std::owner_less<std::weak_ptr<Object>>> states;
};

HandleSecurity& handleSecurity()
{
    // Allocated once and never destroyed, so calls made while the program is exiting still find
    // it.
    static HandleSecurity* instance = new HandleSecurity;
    return *instance;
}

SecurityState kernelDefault()
{
    // Uses the token in effect for the calling thread, so the first use of a handle decides the
    // owner. The token's lock is taken here while handleState holds the table's lock; the two must
    // not be taken in the opposite order.
    auto token = effectiveToken();
    std::lock_guard<std::mutex> guard(token->lock);
    SecurityState state;
    state.owner = token->data.owner;
    state.group = linuxGroupSid(token->data.gid);
    state.dacl = buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, token->data.user},
                           {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, systemSid()},
                           {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, adminsSid()}});
    return state;
}

}  // namespace

// ---- descriptors ----

std::vector<BYTE> buildAcl(const std::vector<AceSpec>& entries)
{
    // Each entry takes four bytes of header, four of mask and then its SID. One entry with a
    // 16-byte SID needs 24 bytes, and the whole list 8 + 24 = 32.
    DWORD size = sizeof(ACL);
    for (const auto& entry : entries)
        size += static_cast<DWORD>(8 + entry.sid.size());
    std::vector<BYTE> acl(size);
    InitializeAcl(reinterpret_cast<PACL>(acl.data()), size, ACL_REVISION);
    for (const auto& entry : entries) {
        std::vector<BYTE> ace(8 + entry.sid.size());
        ace[0] = entry.type;
        ace[1] = entry.flags;
        WORD aceSize = static_cast<WORD>(ace.size());
        std::memcpy(ace.data() + 2, &aceSize, 2);
        writeDword(ace.data() + 4, entry.mask);
        std::memcpy(ace.data() + 8, entry.sid.data(), entry.sid.size());
        // MAXDWORD appends at the end, so the list keeps the caller's order, which is the order
        // accessGranted evaluates it in.
        AddAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, MAXDWORD, ace.data(), aceSize);
    }
    return acl;
}

// The header starts zeroed, and an offset left at 0 means the part is absent. The parts follow in
// the order owner, group, list: a 16-byte owner lies at 20 and the group then at 36.
std::vector<BYTE> toSelfRelative(const SecurityState& state, SECURITY_INFORMATION parts)
{
    std::vector<BYTE> out(kRelativeHeader);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE;
    auto append = [&](const std::vector<BYTE>& bytes, size_t field) {
        if (bytes.empty())
            return;
        // The offset is the size before the bytes are added. It is written through out.data() each
        // time, because the insertion may move the buffer.
        writeDword(out.data() + field, static_cast<DWORD>(out.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    if (parts & OWNER_SECURITY_INFORMATION)
        append(state.owner, 4);
    if (parts & GROUP_SECURITY_INFORMATION)
        append(state.group, 8);
    // A list that is present but has no bytes keeps the flag with offset 0. That is a null list,
    // which grants everything, unlike a list with a header and no entries, which grants nothing.
    if ((parts & DACL_SECURITY_INFORMATION) && state.daclPresent) {
        control |= SE_DACL_PRESENT;
        if (state.daclProtected)
            control |= SE_DACL_PROTECTED;
        append(state.dacl, 16);
    }
    std::memcpy(out.data() + 2, &control, 2);
    return out;
}

bool fromSelfRelative(const BYTE* data, size_t size, SecurityState& state)
{
    // The header must be complete before any of its fields is read. An absolute descriptor, which
    // holds pointers instead of offsets, is refused below.
    if (size < kRelativeHeader || data[0] != SECURITY_DESCRIPTOR_REVISION)
        return false;
    WORD control;
    std::memcpy(&control, data + 2, 2);
    if (!(control & SE_SELF_RELATIVE))
        return false;
    // An offset of 0 is a valid absent part and gives an empty SID. Otherwise a SID takes 8 bytes
    // plus 4 for each sub-authority, whose count is its second byte: with a count of 2 at offset
    // 20 it ends at 36.
    auto sidAt = [&](size_t field, SidBytes& sid) {
        DWORD offset = readDword(data + field);
        sid.clear();
        if (!offset)
            return true;
        if (offset + 8 > size || offset + 8 + 4 * data[offset + 1] > size)
            return false;
        sid = sidBytes(const_cast<BYTE*>(data + offset));
        return !sid.empty();
    };
    if (!sidAt(4, state.owner) || !sidAt(8, state.group))
        return false;
    state.daclPresent = (control & SE_DACL_PRESENT) != 0;
    state.daclProtected = (control & SE_DACL_PROTECTED) != 0;
    state.dacl.clear();
    DWORD offset = readDword(data + 16);
    // Present with offset 0 leaves the list empty, the null list that toSelfRelative writes the
    // same way.
    if (state.daclPresent && offset) {
        if (offset + sizeof(ACL) > size)
            return false;
        WORD aclSize;
        // The size of a list stands two bytes into its header, after the revision and a reserved
        // byte.
        std::memcpy(&aclSize, data + offset + 2, 2);
        if (offset + aclSize > size)
            return false;
        state.dacl.assign(data + offset, data + offset + aclSize);
        // Checked on the copy, because the entries are later walked with GetAce, which relies on a
        // well-formed list.
        if (!IsValidAcl(reinterpret_cast<PACL>(state.dacl.data())))
            return false;
    }
    return true;
}

DWORD handOut(const SecurityState& state, SECURITY_INFORMATION parts, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
              PSECURITY_DESCRIPTOR* descriptor)
{
    // Everything returned lies in one block: the owner, group and list pointers point inside it,
    // and the caller frees it with a single LocalFree on the descriptor.
    std::vector<BYTE> relative = toSelfRelative(state, parts);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, relative.size()));
    if (!block)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, relative.data(), relative.size());
    // Offset 0 becomes a null pointer, so a null list is reported to the caller as null.
    auto at = [&](size_t field) -> void* {
        DWORD offset = readDword(block + field);
        return offset ? block + offset : nullptr;
    };
    if (owner)
        *owner = (parts & OWNER_SECURITY_INFORMATION) ? at(4) : nullptr;
    if (group)
        *group = (parts & GROUP_SECURITY_INFORMATION) ? at(8) : nullptr;
    if (dacl)
        *dacl = (parts & DACL_SECURITY_INFORMATION) ? static_cast<PACL>(at(16)) : nullptr;
    // No audit list is kept, so it is always reported as absent.
    if (sacl)
        *sacl = nullptr;
    // Without a place for the descriptor the block is freed. The Get functions refuse such a call
    // when it asks for any single part, so no pointer into the freed block goes out.
    if (descriptor)
        *descriptor = block;
    else
        LocalFree(block);
    return ERROR_SUCCESS;
}

DWORD replaceParts(SecurityState& state, SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl)
{
    // Parts are replaced one after another, so a bad group can fail the call after the owner has
    // changed. Callers therefore pass a copy that they discard on error.
    if (parts & OWNER_SECURITY_INFORMATION) {
        if (!sidValid(owner))
            return ERROR_INVALID_OWNER;
        state.owner = sidBytes(owner);
    }
    if (parts & GROUP_SECURITY_INFORMATION) {
        if (!sidValid(group))
            return ERROR_INVALID_PRIMARY_GROUP;
        state.group = sidBytes(group);
    }
    if (parts & DACL_SECURITY_INFORMATION) {
        state.daclPresent = true;
        state.dacl.clear();
        // A null list from the caller is stored as present and empty, which opens the object to
        // everyone. An empty list with a header is kept as such and closes it.
        if (dacl) {
            ACL_SIZE_INFORMATION info{};
            if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation))
                return ERROR_INVALID_ACL;
            // Kept compact: the free space of the caller's list is not part of the object.
            auto* bytes = reinterpret_cast<const BYTE*>(dacl);
            state.dacl.assign(bytes, bytes + info.AclBytesInUse);
            // The header must agree with the shortened copy: a 1024-byte buffer with 32 bytes in
            // use is stored as 32 bytes and says so.
            reinterpret_cast<ACL*>(state.dacl.data())->AclSize = static_cast<WORD>(info.AclBytesInUse);
        }
        // Protection changes only together with the list, and when neither flag is given it stays
        // as it was.
        if (parts & PROTECTED_DACL_SECURITY_INFORMATION)
            state.daclProtected = true;
        else if (parts & UNPROTECTED_DACL_SECURITY_INFORMATION)
            state.daclProtected = false;
    }
    return ERROR_SUCCESS;
}

bool accessGranted(const SecurityState& state, const TokenData& token, ACCESS_MASK desired,
                   const GENERIC_MAPPING& mapping)
{
    GENERIC_MAPPING map = mapping;
    // Generic bits become specific ones first, since the masks below are compared bit by bit.
    MapGenericMask(&desired, &map);
    // The owner may always read the descriptor and change the list. Taking these rights out before
    // the walk means that no denying entry can withhold them.
    if (isOwner(state, token))
        desired &= ~(READ_CONTROL | WRITE_DAC);
    if (!desired || !state.daclPresent || state.dacl.empty())
        return true;
    // GetAce wants a pointer to non-const, so the walk goes over a copy.
    std::vector<BYTE> dacl = state.dacl;
    auto* acl = reinterpret_cast<PACL>(dacl.data());
    ACL_SIZE_INFORMATION info{};
    GetAclInformation(acl, &info, sizeof info, AclSizeInformation);
    // Each right is settled by the first entry that names it. With 0x3 desired, an entry allowing
    // 0x1 leaves 0x2; a later denial of 0x1 has no effect, while a denial of 0x2 refuses the
    // request. The walk ends as soon as nothing is left to grant.
    for (DWORD i = 0; i < info.AceCount && desired; ++i) {
        void* entry = nullptr;
        GetAce(acl, i, &entry);
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // Such an entry is there for objects created below this one and says nothing about the
        // object itself.
        if (ace->Header.AceFlags & INHERIT_ONLY_ACE)
            continue;
        // Only these two kinds are evaluated, and they share the layout read below.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        SidBytes sid = sidBytes(&ace->SidStart);
        ACCESS_MASK mask = ace->Mask;
        MapGenericMask(&mask, &map);
        bool denial = ace->Header.AceType == ACCESS_DENIED_ACE_TYPE;
        if (!sidIn(token, sid, denial))
            continue;
        if (denial && (mask & desired))
            return false;
        if (!denial)
            desired &= ~mask;
    }
    // A right that no entry allowed is refused, so a list without entries denies whatever is still
    // desired.
    return desired == 0;
}

DWORD checkRead(const SecurityState& state, SECURITY_INFORMATION parts, const GENERIC_MAPPING& mapping)
{
    // When none of the three kept parts is asked for, there is nothing to protect and no token is
    // needed.
    if (!(parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)))
        return ERROR_SUCCESS;
    auto token = effectiveToken();
    std::lock_guard<std::mutex> guard(token->lock);
    return accessGranted(state, token->data, READ_CONTROL, mapping) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD checkNewOwner(const TokenData& token, PSID newOwner)
{
    // The caller must hold the token's lock. A new owner has to be the user or one of the token's
    // groups marked as able to own; simple membership is not enough.
    SidBytes owner = sidBytes(newOwner);
    if (owner == token.user)
        return ERROR_SUCCESS;
    for (const auto& group : token.groups)
        if (group.sid == owner && (group.attributes & SE_GROUP_OWNER))
            return ERROR_SUCCESS;
    return ERROR_INVALID_OWNER;
}

// Translates the parts of a request into the rights it needs: reading any part takes READ_CONTROL,
// setting the list WRITE_DAC, and setting the owner or group WRITE_OWNER. Setting owner and list
// together needs both write rights.
ACCESS_MASK accessForParts(SECURITY_INFORMATION parts, bool write)
{
    ACCESS_MASK needed = 0;
    if (!write && (parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)))
        needed |= READ_CONTROL;
    if (write && (parts & DACL_SECURITY_INFORMATION))
        needed |= WRITE_DAC;
    if (write && (parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)))
        needed |= WRITE_OWNER;
    return needed;
}

DWORD checkWrite(const SecurityState& state, SECURITY_INFORMATION parts, PSID newOwner, const GENERIC_MAPPING& mapping)
{
    auto token = effectiveToken();
    bool takeOwnership = privilegeEnabled(token, kTakeOwnership);
    bool restore = privilegeEnabled(token, kRestore);
    std::lock_guard<std::mutex> guard(token->lock);
    ACCESS_MASK desired = accessForParts(parts, true);
    if (parts & OWNER_SECURITY_INFORMATION) {
        // Restore allows any SID as the new owner. Take-ownership alone waives the right but not
        // this rule, so its holder can still name only itself or an owning group.
        DWORD error = checkNewOwner(token->data, newOwner);
        if (error && !restore)
            return error;
    }
    // The privileges stand in for WRITE_OWNER, whatever the list says.
    if (takeOwnership || restore)
        desired &= ~WRITE_OWNER;
    return accessGranted(state, token->data, desired, mapping) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Decides whether the current token may open a file with the desired rights. A path that cannot be
// resolved is passed as allowed, which leaves the error to the open itself.
DWORD checkFileOpen(const std::string& path, ACCESS_MASK desired, bool backupSemantics)
{
    std::lock_guard<std::mutex> guard(storeLock());
    Named entry;
    bool stored = false;
    // Without a descriptor of its own an entry has the default one, which grants what this layer's
    // callers ask: only a descriptor that was set is checked.
    if (resolveFile(path, entry, &stored) != ERROR_SUCCESS || !stored)
        return ERROR_SUCCESS;
    auto token = effectiveToken();
    const bool backup = backupSemantics && privilegeEnabled(token, kBackup);
    const bool restore = backupSemantics && privilegeEnabled(token, kRestore);
    GENERIC_MAPPING map = kFileMapping;
    // Mapped first because the rights taken out below are specific ones and would miss a request
    // that still says GENERIC_READ.
    MapGenericMask(&desired, &map);
    // No entry of an access list grants these bits, so left in place they would make every check
    // fail. A request for MAXIMUM_ALLOWED alone ends up asking for nothing and succeeds.
    desired &= ~(MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY);
    // Each privilege waives its own side only, and only for a caller that asked for backup
    // semantics; a right outside both masks is still checked against the list.
    if (backup)
        desired &= ~(FILE_GENERIC_READ | FILE_TRAVERSE);
    if (restore)
        desired &= ~(FILE_GENERIC_WRITE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | WRITE_DAC | WRITE_OWNER | DELETE);
    std::lock_guard<std::mutex> tokenGuard(token->lock);
    // The parent folder's list right reads an entry's attributes, and its delete-child right
    // deletes the entry, whatever the entry's own list says.
    const size_t slash = path.find_last_of('/');
    // The parent of "/a/b" is "/a" and that of "/a" is "/"; a path without a slash skips this
    // step. A parent with no stored descriptor is judged by its default one.
    Named parent;
    if ((desired & (FILE_READ_ATTRIBUTES | DELETE)) && slash != std::string::npos &&
        resolveFile(slash == 0 ? "/" : path.substr(0, slash), parent) == ERROR_SUCCESS) {
        if (accessGranted(parent.state, token->data, FILE_LIST_DIRECTORY, kFileMapping))
            desired &= ~FILE_READ_ATTRIBUTES;
        if (accessGranted(parent.state, token->data, FILE_DELETE_CHILD, kFileMapping))
            desired &= ~DELETE;
    }
    return accessGranted(entry.state, token->data, desired, kFileMapping) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The state behind a handle: window stations and desktops keep their own and were checked when
// they were opened; any other handle gets a state on first use.
struct HandleState {
    // Points at the object's own state, or into the shared table, and may be used only while lock
    // is held.
    SecurityState* state = nullptr;
    // Travels with the struct, so the state stays locked until the caller's HandleState goes out
    // of scope.
    std::unique_lock<std::mutex> lock;
    GENERIC_MAPPING mapping{};
    // Set only for objects that carry their own security. The rights fixed when the handle was
    // opened then decide, and the access list is not consulted again.
    std::optional<ACCESS_MASK> granted;
};

HandleState handleState(const std::shared_ptr<Object>& object)
{
    HandleState result;
    // The object's lock is taken before any of its security is read, and the object must outlive
    // the result; the callers keep their shared pointer for that.
    if (auto* secured = dynamic_cast<Secured*>(object.get())) {
        result.lock = std::unique_lock<std::mutex>(secured->securityLock());
        result.mapping = secured->mapping();
        result.granted = secured->granted();
        result.state = &secured->security();
        return result;
    }
    HandleSecurity& all = handleSecurity();
    // A single lock covers the states of all other handles, so it is held for the whole of each
    // get or set.
    result.lock = std::unique_lock<std::mutex>(all.lock);
    result.mapping = kKernelMapping;
    auto it = all.states.find(object);
    if (it == all.states.end())
        it = all.states.emplace(object, kernelDefault()).first;
    // Entries of a std::map do not move when others are inserted, so the pointer stays good.
    result.state = &it->second;
    return result;
}

}  // namespace winapi

using namespace winapi;

extern "C" {

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor)
{
    // Single parts point into the descriptor's block, so without the descriptor the caller could
    // never free them.
    if (!ppSecurityDescriptor && (ppsidOwner || ppsidGroup || ppDacl || ppSacl))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(storeLock());
    Named named;
    if (DWORD error = resolveNamed(pObjectName, ObjectType, named))
        return error;
    // Checked and handed out under one lock, so the descriptor returned is the one the check was
    // made on.
    if (DWORD error = checkRead(named.state, SecurityInfo, named.mapping))
        return error;
    return handOut(named.state, SecurityInfo, ppsidOwner, ppsidGroup, ppDacl, ppSacl, ppSecurityDescriptor);
}

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL /*pSacl*/)
{
    // Held from loading to saving, so that of two threads changing different parts neither loses
    // the other's change.
    std::lock_guard<std::mutex> guard(storeLock());
    Named named;
    if (DWORD error = resolveNamed(pObjectName, ObjectType, named))
        return error;
    // The check runs against the present descriptor, before anything is replaced, so a new list
    // cannot grant the right to install itself.
    if (DWORD error = checkWrite(named.state, SecurityInfo, psidOwner, named.mapping))
        return error;
    if (DWORD error = replaceParts(named.state, SecurityInfo, psidOwner, psidGroup, pDacl))
        return error;
    return saveStored(named.stored, named.state);
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE /*ObjectType*/, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor)
{
    if (!ppSecurityDescriptor && (ppsidOwner || ppsidGroup || ppDacl || ppSacl))
        return ERROR_INVALID_PARAMETER;
    auto object = lookupHandle(handle);
    if (!object)
        return ERROR_INVALID_HANDLE;
    HandleState held = handleState(object);
    // A handle opened with fixed rights is judged by those alone; any other by the access list of
    // its state.
    if (held.granted) {
        ACCESS_MASK needed = accessForParts(SecurityInfo, false);
        // Every needed right must be there, not just one of them.
        if ((*held.granted & needed) != needed)
            return ERROR_ACCESS_DENIED;
    } else if (DWORD error = checkRead(*held.state, SecurityInfo, held.mapping)) {
        return error;
    }
    return handOut(*held.state, SecurityInfo, ppsidOwner, ppsidGroup, ppDacl, ppSacl, ppSecurityDescriptor);
}

DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE /*ObjectType*/, SECURITY_INFORMATION SecurityInfo,
                             PSID psidOwner, PSID psidGroup, PACL pDacl, PACL /*pSacl*/)
{
    auto object = lookupHandle(handle);
    if (!object)
        return ERROR_INVALID_HANDLE;
    HandleState held = handleState(object);
    if (held.granted) {
        ACCESS_MASK needed = accessForParts(SecurityInfo, true);
        if ((*held.granted & needed) != needed)
            return ERROR_ACCESS_DENIED;
        // The granted rights say that the owner may be set, not to whom, so the new owner is still
        // checked against the token. On this path no privilege waives that check.
        if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
            auto token = effectiveToken();
            std::lock_guard<std::mutex> guard(token->lock);
            if (DWORD error = checkNewOwner(token->data, psidOwner))
                return error;
        }
    } else if (DWORD error = checkWrite(*held.state, SecurityInfo, psidOwner, held.mapping)) {
        return error;
    }
    // Works on a copy, so if one part turns out invalid the object keeps its former security
    // entirely.
    SecurityState changed = *held.state;
    if (DWORD error = replaceParts(changed, SecurityInfo, psidOwner, psidGroup, pDacl))
        return error;
    *held.state = changed;
    return ERROR_SUCCESS;
}

}  // extern "C"
