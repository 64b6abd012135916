// Entries planted on the way to a file that the program, running as the system account, writes,
// renames or removes. A symbolic link, junction or other reparse point on the way carries the
// change to whatever it points at, and a file with a second name (a hard link) is someone else's
// file too: neither is written, replaced or removed through.
#pragma once

#include <optional>
#include <string>

#include <windows.h>

struct PlantedLink {
    std::wstring path;
    // A hard link at the file itself, rather than a reparse point on the way.
    bool secondName = false;
};

// The number of names of the entry itself, a link not followed; 0 when it cannot be opened (a
// missing entry among them).
DWORD entryNameCount(const std::wstring& path);

// The first planted link from the folder just below root down to path, path included: a reparse
// point, or path itself when it has another name. Nothing when the way is clear; a missing entry
// is clear. When path does not lie below root, only path itself is looked at.
std::optional<PlantedLink> plantedLinkOnTheWay(const std::wstring& root, const std::wstring& path);

// True, after a Warning that names the link, when a planted link stands on the way to path; done
// says what is skipped ("written", "removed", "renamed") in the Warning's text.
bool refusedForPlantedLink(const std::wstring& root, const std::wstring& path, const wchar_t* done);
