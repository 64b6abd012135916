// Entries planted on the way to a file that the program, running as the system account, writes,
// renames or removes. A symbolic link or junction on the way carries the step to whatever it points
// at, and a file with a second name (a hard link) is someone else's file too: neither is written
// through. A removal or a rename acts on the name itself, a link as a link and a name as a name, so
// for those only the folders on the way count.
#pragma once

#include <optional>
#include <string>

#include <windows.h>

struct PlantedLink {
    std::wstring path;
    // A hard link at the file itself, rather than a link on the way.
    bool secondName = false;
};

// How much of the way counts. A write goes into the file at the end, so that entry counts too (a
// link there, or a second name); a removal or a rename acts on the last name itself.
enum class LinkCheck { WholeWay, FoldersOnTheWay };

// Whether the entry itself (a link not followed) stands for another one: a symbolic link, junction
// or mount point. Other reparse points (deduplicated, tiered or cloud-backed files and folders) are
// still the entry itself. A reparse point whose tag cannot be read counts as a link.
bool isNameSurrogate(const std::wstring& path);
bool isNameSurrogate(const WIN32_FIND_DATAW& data);
// The same for an opened entry, given the attributes already read from the handle.
bool isNameSurrogate(HANDLE entry, DWORD attributes);

// What an entry opened at path turned out to be, from its handle's information: a link, or a file
// with another name; nothing for a plain entry. A write checks what it opened, as the name may have
// been replaced since the look at the way.
std::optional<PlantedLink> plantedLinkAt(HANDLE entry, const BY_HANDLE_FILE_INFORMATION& information,
                                         const std::wstring& path);

// The number of names of the entry itself, a link not followed; 0 when it cannot be opened (a
// missing entry among them).
DWORD entryNameCount(const std::wstring& path);

// The first planted link from the folder just below root down to path: a link, or path itself when
// it has another name (the whole way only). Nothing when the way is clear; a missing entry is clear.
// When path does not lie below root, only path itself is looked at (the whole way only).
std::optional<PlantedLink> plantedLinkOnTheWay(const std::wstring& root, const std::wstring& path,
                                               LinkCheck check = LinkCheck::WholeWay);

// True, after a Warning that names the link, when a planted link stands on the way to path; done
// says what is skipped ("written", "removed", "renamed") in the Warning's text.
bool refusedForPlantedLink(const std::wstring& root, const std::wstring& path, const wchar_t* done,
                           LinkCheck check = LinkCheck::WholeWay);
