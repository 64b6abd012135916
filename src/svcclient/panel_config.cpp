/*
 * Turns named settings fetched through TorvelSrvClient into database parameters and directory
 * paths. The database getters other than the password fall back to a default through
 * getConfigString, while the password and the paths let a failure reach the caller.
 */
#include "svcclient/panel_config.h"

#include "core/path.h"
#include "svcclient/srv_client.h"

std::wstring getConfigString(const std::wstring& name, const std::wstring& defaultValue)
{
    try {
        // Obtaining the client is inside the try too, so a failure there also gives the default;
        // an empty string that getString returns is passed on, not replaced.
        return TorvelSrvClient::getInstance().getString(name);
    } catch (...) {
        // The failed request has tagged its own span; a default is all the caller wants.
        return defaultValue;
    }
}

std::wstring getConfigPath(const std::wstring& name)
{
    return VFileName::removeBackslash(VFileName::normalize(TorvelSrvClient::getInstance().getString(name)));
}

std::wstring getDbHost() { return getConfigString(L"MySQL_DB_HOST", L"localhost"); }
std::wstring getDbLogin() { return getConfigString(L"TORVEL_DATABASE_LOGIN", L"admin"); }
std::wstring getDbName() { return getConfigString(L"mySQLDBName", L"kvz"); }
std::wstring getDbPort() { return getConfigString(L"MySQL_DB_PORT", L"8306"); }
std::wstring getDbProviderName() { return getConfigString(L"TORVEL_DATABASE_PROVIDER_NAME", L"MySQL"); }

std::wstring getDbPassword() { return TorvelSrvClient::getInstance().getPassword(L"TORVEL_DATABASE_PASSWORD"); }

std::wstring getProductRootDir()
{
    // An initialiser that throws leaves the static unset; the next call asks again.
    static const std::wstring root = getConfigPath(L"PRODUCT_ROOT_D");
    return root;
}

std::wstring getProductDataDir() { return getConfigPath(L"PRODUCT_DATA_D"); }

// Built on the cached root: once that has been read, the admin directories cost no further
// request.
std::wstring getAdminDir() { return VFileName::combine(getProductRootDir(), L"admin"); }
std::wstring getAdminBin64Dir() { return VFileName::combine(getProductRootDir(), L"admin\\bin64"); }
std::wstring getAdminBinDir() { return VFileName::combine(getProductRootDir(), L"admin\\bin"); }
