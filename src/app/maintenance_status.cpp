#include <exception>

#include <json/json.h>

#include "app/startup_handler.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/sync.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "database/kvz_database.h"
#include "svcclient/panel_config.h"

namespace {

constexpr const char* kUpdate = HANDLER_LOG_NAME("updateMaintenanceStatus");
constexpr int kUpdateLine = 51;
constexpr const wchar_t* kUpdateStep = L"Update maintenance status";

// The panel polls the file and holds it open while it reads; Windows refuses to replace or delete
// a file that is open, so an update is tried again for about half a second before giving up.
constexpr int kRetries = 10;
constexpr DWORD kRetryMilliseconds = 50;
// The removal is the run's last step and a file left behind shows a cloning that never ends, so it
// waits for a reader to let go for up to ten seconds.
constexpr int kRemoveRetries = 200;

UniqueHandle createNew(const std::wstring& path)
{
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A file made by this call under the name: an existing entry, or a link planted under it, is never
// written through. Such an entry (a run that was ended, or someone else's) goes, a link as a link,
// and the name is tried once more.
UniqueHandle createTemporary(const std::wstring& path)
{
    UniqueHandle file = createNew(path);
    if (!file && DeleteFileW(path.c_str()))
        file = createNew(path);
    return file;
}

bool writeWhole(HANDLE file, const std::string& content)
{
    const DWORD size = static_cast<DWORD>(content.size());
    DWORD written = 0;
    return WriteFile(file, content.data(), size, &written, nullptr) && written == size;
}

// A reader finds the previous document or the next one, never a half-written one: the document
// is written beside the file and renamed over it. False when that cannot be done; the file is then
// as it was and nothing is left beside it.
bool replaceWhole(const std::wstring& path, const std::string& content)
{
    const std::wstring temporary = path + L".tmp";
    {
        UniqueHandle file = createTemporary(temporary);
        if (!file)
            return false;
        if (!writeWhole(file.get(), content)) {
            file.reset();
            DeleteFileW(temporary.c_str());
            return false;
        }
    }
    for (int attempt = 0; !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING); ++attempt) {
        const DWORD error = GetLastError();
        if (attempt == kRetries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
            DeleteFileW(temporary.c_str());
            return false;
        }
        cancelableSleep(kRetryMilliseconds);
    }
    return true;
}

// The program runs as the system account: whatever stands at the name is opened itself, and a link,
// or a file with another name elsewhere, is refused before anything is truncated, so the document
// never lands in a file outside the folder.
void writeInPlace(const std::wstring& path, const std::string& content)
{
    VFile file(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION information;
    THROW_IF_WIN32_BOOL_FALSE(GetFileInformationByHandle(file.handle(), &information),
                              L"GetFileInformationByHandle(" + path + L")", kUpdate, 58);
    if (plantedLinkAt(file.handle(), information, path))
        throw vexception(L"The file '" + path + L"' is a link or has another name: it is not written through",
                         THROW_SITE(kUpdate, 60));
    THROW_IF_WIN32_BOOL_FALSE(SetEndOfFile(file.handle()), L"SetEndOfFile(" + path + L")", kUpdate, 62);
    file.write(content.data(), static_cast<DWORD>(content.size()), true);
}

void publish(const std::wstring& path, const std::string& content)
{
    // A reader that stays, or a folder where the file cannot be made: the file is rewritten in
    // place, which an open reader that shares writing allows.
    if (!replaceWhole(path, content))
        writeInPlace(path, content);
}

// Only a reader holding the file is waited out; any other failure is final at once.
void removeWhenReleased(const std::wstring& path)
{
    for (int attempt = 0;; ++attempt) {
        try {
            VFile::remove(path, true, false, 0, 0);
            return;
        } catch (const VSharingViolationException&) {
            if (attempt == kRemoveRetries)
                throw;
        }
        cancelableSleep(kRetryMilliseconds);
    }
}

// The program runs as the system account: a link or junction in the folders below the data
// directory would carry the change to whatever it points at. So would a link at a file that is
// written, and a file with a second name is someone else's too. Such an update fails, named in a
// Warning.
void refusePlantedLinks(const std::wstring& dataDir, const std::wstring& path, const wchar_t* done, LinkCheck check)
{
    if (refusedForPlantedLink(dataDir, path, done, check))
        throw vexception(formatString(L"'%s' is not %s: a link or a second name stands on its way", path, done),
                         THROW_SITE(kUpdate, 64));
}

// Cloning done: the file goes and the panel leaves its maintenance state. A file that cannot be
// removed is logged and left; the panel still leaves the state, as the cloning is complete.
void closeMaintenance(const std::wstring& dataDir, const std::wstring& path)
{
    try {
        refusePlantedLinks(dataDir, path, L"removed", LinkCheck::FoldersOnTheWay);
        removeWhenReleased(path);
    } catch (...) {
        operation::logCaught(kUpdateStep, kUpdate, {kUpdateLine, kUpdateLine, kUpdateLine, kUpdateLine, kUpdateLine},
                             LogManager::Error);
    }
    KVZDatabase database(true);
    database.removeMiscValue(L"vps_cloning_maintenance_mode");
    database.setMiscValue(L"vps_cloning_reset_init_conf", L"false");
}

}  // namespace

std::string maintenanceStatusDocument(uint32_t progress, const char* message)
{
    Json::Value document(Json::objectValue);
    document["status"] = "clone";
    document["progress"] = Json::UInt(progress);
    document["message"] = message;
    return document.toStyledString();
}

void torvelstartuphandler::updateMaintenanceStatus(uint32_t progress, const char* message)
{
    if (!maintenanceMode)
        return;
    operation::log(
        OPERATION_SITE(kUpdate, kUpdateLine), LogManager::Error,
        [&] {
            const std::wstring dataDir = getProductDataDir();
            const std::wstring path = VFileName::combine(dataDir, L"var\\maintenance\\status.json");
            if (progress >= 100)
                return closeMaintenance(dataDir, path);
            // The file itself is replaced by a rename, which replaces a link or a name as it is; only
            // the in-place write goes into it, and that checks what it opened.
            refusePlantedLinks(dataDir, path, L"written", LinkCheck::FoldersOnTheWay);
            refusePlantedLinks(dataDir, path + L".tmp", L"written", LinkCheck::WholeWay);
            publish(path, maintenanceStatusDocument(progress, message));
        },
        kUpdateStep);
}
