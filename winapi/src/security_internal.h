// What the SID, token, object-security and window-station sources share: SIDs as byte strings,
// the Linux accounts behind them, the effective token of a thread, and a descriptor's parts with
// the one access check.
#pragma once

#include "internal.h"

#include <aclapi.h>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winapi {

using SidBytes = std::vector<BYTE>;

// ---- SIDs ----
SidBytes sidBytes(PSID sid);
SidBytes makeSid(BYTE authority, std::initializer_list<DWORD> subAuthorities);
bool sidValid(const void* sid);
// The well-known SIDs this layer hands out itself.
const SidBytes& worldSid();
const SidBytes& systemSid();
const SidBytes& adminsSid();
const SidBytes& usersSid();
const SidBytes& guestsSid();
const SidBytes& authenticatedUsersSid();

// Linux accounts as S-1-5-21-<machine>-<rid>: a user's RID is its uid, a group's its gid with the
// top bit set, so the two never meet. The machine part is stable for the machine's identity.
SidBytes linuxUserSid(uid_t uid);
SidBytes linuxGroupSid(gid_t gid);
std::optional<uid_t> uidOfSid(const SidBytes& sid);

// ---- tokens ----
struct TokenGroup {
    SidBytes sid;
    DWORD attributes;
};
struct TokenPrivilege {
    LUID luid;
    DWORD attributes;
};
struct TokenData {
    SidBytes user;
    std::vector<TokenGroup> groups;
    SidBytes owner;
    std::vector<TokenPrivilege> privileges;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    // The Linux identity a process started with this token runs under.
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> supplementaryGroups;
};
// A token: its data are shared by every handle to it, and changed under its lock.
struct Token {
    explicit Token(TokenData data) : data(std::move(data)) {}
    std::mutex lock;
    TokenData data;
};
// The thread's impersonation token, else the process token.
std::shared_ptr<Token> effectiveToken();
// The token behind a handle, when the handle was opened with all of `access`.
std::shared_ptr<Token> tokenFromHandle(HANDLE handle, DWORD access);
// True when the token holds that privilege enabled.
bool privilegeEnabled(const std::shared_ptr<Token>& token, DWORD privilegeLow);

// ---- descriptors ----
// The parts of an object's security, kept apart so that each part can be replaced on its own.
struct SecurityState {
    SidBytes owner;
    SidBytes group;
    bool daclPresent = true;
    std::vector<BYTE> dacl;  // empty with daclPresent: a null DACL
    bool daclProtected = false;
};
std::vector<BYTE> toSelfRelative(const SecurityState& state, SECURITY_INFORMATION parts);
bool fromSelfRelative(const BYTE* data, size_t size, SecurityState& state);
// The requested parts in one LocalAlloc block (a self-relative descriptor) and pointers into it.
DWORD handOut(const SecurityState& state, SECURITY_INFORMATION parts, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
              PSECURITY_DESCRIPTOR* descriptor);
// Replaces the given parts; ERROR_INVALID_* for malformed input.
DWORD replaceParts(SecurityState& state, SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl);

// Windows' rule: the owner may always read and write the DACL; denials met before grants win;
// a null DACL grants everything. Generic bits of `desired` and of the entries are mapped first.
bool accessGranted(const SecurityState& state, const TokenData& token, ACCESS_MASK desired,
                   const GENERIC_MAPPING& mapping);
// The caller's right (thread token first) to read those parts: 0 or ERROR_ACCESS_DENIED.
DWORD checkRead(const SecurityState& state, SECURITY_INFORMATION parts, const GENERIC_MAPPING& mapping);
// The caller's right to change those parts; owner changes need WRITE_OWNER or the
// take-ownership privilege, and the new owner must be the caller or one of its owner groups.
DWORD checkWrite(const SecurityState& state, SECURITY_INFORMATION parts, PSID newOwner, const GENERIC_MAPPING& mapping);
// The caller's right to open an existing file or folder (Linux path) for that access, checked
// against a descriptor set on it: 0 or ERROR_ACCESS_DENIED. Reading attributes is also granted by
// the list right on the parent folder, deleting by its delete-child right; with backup semantics
// the backup and restore privileges grant the read and the write rights.
DWORD checkFileOpen(const std::string& path, ACCESS_MASK desired, bool backupSemantics);
// A DACL built from (type, flags, mask, sid) entries, in the order given.
struct AceSpec {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    SidBytes sid;
};
std::vector<BYTE> buildAcl(const std::vector<AceSpec>& entries);

// Handles to objects that keep their security with them (window stations, desktops): the
// object's state and lock, the generic mapping of its kind, and what this handle was granted
// when it was opened.
class Secured {
public:
    virtual ~Secured() = default;
    virtual std::mutex& securityLock() = 0;
    virtual SecurityState& security() = 0;
    virtual GENERIC_MAPPING mapping() const = 0;
    virtual ACCESS_MASK granted() const = 0;
};
// The new owner must be the caller or a group the caller may hand ownership to.
DWORD checkNewOwner(const TokenData& token, PSID newOwner);
// What a handle needs to have been granted to read or write those parts.
ACCESS_MASK accessForParts(SECURITY_INFORMATION parts, bool write);

}  // namespace winapi
