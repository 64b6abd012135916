#include <atomic>

#include "app/startup_handler.h"
#include "core/log_manager.h"
#include "core/operation.h"
#include "core/sync.h"
#include "database/kvz_database.h"
#include "svcclient/channel.h"
#include "svcclient/panel_config.h"
#include "svcclient/srv_client.h"

namespace {

constexpr int kDatabaseAttempts = 60;
constexpr DWORD kDatabaseWaitMilliseconds = 2000;

std::atomic<DatabaseCheckPause> databaseCheckPause{cancelableSleep};

// A switch is on only for exactly "true"; reading it again never turns it off.
void raiseIfTrue(bool& field, const std::wstring& value)
{
    if (value == L"true")
        field = true;
}

}  // namespace

DatabaseCheckPause setDatabaseCheckPause(DatabaseCheckPause pause) { return databaseCheckPause.exchange(pause); }

bool torvelstartuphandler::checkAdminAndRootPasswords()
{
    // The values only have to arrive: they are dropped at once, never logged or kept. A failure is
    // also written to the log, since the run then ends with its exit code alone.
    const vpipechannel::OneReplyTimeOut oneTimeOut;
    return operation::log(
        OPERATION_SITE(HANDLER_LOG_NAME("checkAdminAndRootPasswords"), 34), LogManager::Error,
        [&] {
            getDbPassword();
            TorvelSrvClient::getInstance().getMySQLRootPassword();
        },
        L"Check that admin and MySQL root password is set");
}

bool torvelstartuphandler::checkKVZConnection()
{
    for (int attempt = 0; attempt < kDatabaseAttempts; ++attempt) {
        // Even a database that answers at once is reached only after the first wait.
        databaseCheckPause.load()(kDatabaseWaitMilliseconds);
        // A panel service that fell silent costs an attempt one reply time-out, not one a setting.
        const vpipechannel::OneReplyTimeOut oneTimeOut;
        const bool answered = operation::logOr(
            OPERATION_SITE(HANDLER_LOG_NAME("checkKVZConnection"), 48), LogManager::Warning, false,
            [&] {
                KVZDatabase database(true);
                raiseIfTrue(cloningMode, database.getMiscValue(L"vps_cloning_mode", L""));
                raiseIfTrue(maintenanceMode, database.getMiscValue(L"vps_cloning_maintenance_mode", L""));
                raiseIfTrue(ipAutoRemap, database.getMiscValue(L"ip_auto_remap", L""));
                return true;
            },
            L"Check connection to Torvel database");
        if (answered)
            return true;
    }
    return false;
}
