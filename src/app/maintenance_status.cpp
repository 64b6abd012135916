#include <json/json.h>

#include "app/startup_handler.h"
#include "core/file.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/path.h"
#include "core/win32_error.h"
#include "database/kvz_database.h"
#include "svcclient/panel_config.h"

namespace {

// The panel polls the file: it must find the previous document or the next one, never a truncated
// or half-written one, so the document is written beside it and then renamed over it.
void replaceFile(const std::wstring& path, const std::string& content)
{
    const std::wstring temporary = path + L".tmp";
    VFile::writeAll(temporary, content, true);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        throwWin32Error(L"Replace file '" + path + L"'", error,
                        THROW_SITE(HANDLER_LOG_NAME("updateMaintenanceStatus"), 23));
    }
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
        OPERATION_SITE(HANDLER_LOG_NAME("updateMaintenanceStatus"), 51), LogManager::Error,
        [&] {
            const std::wstring path = VFileName::combine(getProductDataDir(), L"var\\maintenance\\status.json");
            if (progress < 100) {
                replaceFile(path, maintenanceStatusDocument(progress, message));
                return;
            }
            // Cloning done: the panel leaves its maintenance state.
            VFile::remove(path, true, false, 0, 0);
            KVZDatabase database(true);
            database.removeMiscValue(L"vps_cloning_maintenance_mode");
            database.setMiscValue(L"vps_cloning_reset_init_conf", L"false");
        },
        L"Update maintenance status");
}
