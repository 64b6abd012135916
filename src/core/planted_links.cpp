#include "core/planted_links.h"

#include <vector>

#include "core/log_manager.h"
#include "core/path.h"
#include "core/unique_resource.h"

namespace {

// Nothing (no flag set) for a missing entry.
DWORD attributesOf(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(VFileName::toLongPath(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

// The entries from just below root down to path, the highest first; path alone when it does not
// lie below root. Each step must shorten the path, so the climb ends on any root: an empty root is
// an ancestor of everything, and a root (\ or C:\ or a share) is its own parent, where no link stands.
std::vector<std::wstring> wayBelow(const std::wstring& root, const std::wstring& path)
{
    std::vector<std::wstring> way{path};
    if (VFileName::compare(root, path) != VFileName::kFirstIsAncestor)
        return way;
    std::wstring folder = VFileName::removeFileSpec(path);
    while (folder.size() < way.front().size() && VFileName::compare(root, folder) == VFileName::kFirstIsAncestor) {
        std::wstring parent = VFileName::removeFileSpec(folder);
        if (parent.size() >= folder.size())
            break;
        way.insert(way.begin(), std::move(folder));
        folder = std::move(parent);
    }
    return way;
}

}  // namespace

bool isNameSurrogate(const WIN32_FIND_DATAW& data)
{
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0);
}

bool isNameSurrogate(const std::wstring& path)
{
    if (!(attributesOf(path) & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // The find data of a name without wildcards are the entry's own, with its tag.
    WIN32_FIND_DATAW data;
    const UniqueFind found(FindFirstFileW(VFileName::toLongPath(path).c_str(), &data));
    return !found || isNameSurrogate(data);
}

bool isNameSurrogate(HANDLE entry, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag;
    return !GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) ||
           IsReparseTagNameSurrogate(tag.ReparseTag);
}

std::optional<PlantedLink> plantedLinkAt(HANDLE entry, const BY_HANDLE_FILE_INFORMATION& information,
                                         const std::wstring& path)
{
    const DWORD attributes = information.dwFileAttributes;
    if (isNameSurrogate(entry, attributes))
        return PlantedLink{path, false};
    // A folder has no second name (Linux counts its subfolders' ".." entries as names).
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && information.nNumberOfLinks > 1)
        return PlantedLink{path, true};
    return std::nullopt;
}

DWORD entryNameCount(const std::wstring& path)
{
    // Attributes only: such an open takes no part in sharing, so a reader holding the file is no obstacle.
    const UniqueHandle entry(CreateFileW(VFileName::toLongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    if (!entry || !GetFileInformationByHandle(entry.get(), &information))
        return 0;
    return information.nNumberOfLinks;
}

std::optional<PlantedLink> plantedLinkOnTheWay(const std::wstring& root, const std::wstring& path, LinkCheck check)
{
    std::vector<std::wstring> way = wayBelow(root, path);
    if (check == LinkCheck::FoldersOnTheWay)
        way.pop_back();
    for (const std::wstring& entry : way)
        if (isNameSurrogate(entry))
            return PlantedLink{entry, false};
    // A folder has no second name (Linux counts its subfolders' ".." entries as names).
    if (check == LinkCheck::WholeWay && !(attributesOf(path) & FILE_ATTRIBUTE_DIRECTORY) && entryNameCount(path) > 1)
        return PlantedLink{path, true};
    return std::nullopt;
}

bool refusedForPlantedLink(const std::wstring& root, const std::wstring& path, const wchar_t* done, LinkCheck check)
{
    const std::optional<PlantedLink> link = plantedLinkOnTheWay(root, path, check);
    if (!link)
        return false;
    if (link->secondName)
        log(LogManager::Warning, L"'%s' has another name (a hard link); it is not %s", path, done);
    else
        log(LogManager::Warning, L"'%s' is a link or junction; '%s' is not %s through it", link->path, path, done);
    return true;
}
