/*
 * Checks the panel configuration getters against a service that is absent, that answers or that
 * reports an error. The database getters other than the password fall back to fixed defaults,
 * while the password and directory getters throw. The service's answers come from PanelStub rules,
 * and the stub's record of requests shows whether a value was asked for again. Tests that need a
 * process with nothing cached rerun themselves in a fresh one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/exception.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "svcclient/panel_config.h"

namespace {

using svctest::PanelStub;

struct Getter {
    const char* name;
    std::function<std::wstring()> get;
};

// The tests match their arrays of expected values to this table by index, so adding or reordering
// a getter means changing those arrays too.
const Getter kDatabaseGetters[] = {
    {"host", getDbHost}, {"login", getDbLogin},           {"name", getDbName},
    {"port", getDbPort}, {"provider", getDbProviderName},
};

TEST(PanelConfig, DefaultsStandInWhileTheServiceIsDown)
{
    if (svctest::ranInFreshProcess())
        return;
    // Failed connection attempts call the recorder instead of sleeping, so the retries behind
    // these getters cost no real waiting.
    svctest::PauseRecorder pauses;
    svctest::setPanelPipe(svctest::unusedPipeName());
    const std::wstring defaults[] = {L"localhost", L"admin", L"kvz", L"8306", L"MySQL"};
    for (size_t i = 0; i < std::size(kDatabaseGetters); ++i)
        EXPECT_EQ(kDatabaseGetters[i].get(), defaults[i]) << kDatabaseGetters[i].name;
    EXPECT_THROW(getDbPassword(), vexception);
    EXPECT_THROW(getProductRootDir(), vexception);
    EXPECT_THROW(getProductDataDir(), vexception);
    EXPECT_THROW(getAdminBin64Dir(), vexception);
}

TEST(PanelConfig, TheServicesValueWinsEvenWhenEmpty)
{
    PanelStub stub(
        "getString MySQL_DB_HOST * text:\n"
        "getString TORVEL_DATABASE_LOGIN * error:no login\n"
        "getString mySQLDBName * text:panel\n"
        "getString MySQL_DB_PORT * text:3306\n"
        "getString TORVEL_DATABASE_PROVIDER_NAME * text:MariaDB\n"
        "getPassword TORVEL_DATABASE_PASSWORD * text:secret\n");
    // A service error for the login gives its default.
    const std::wstring expected[] = {L"", L"admin", L"panel", L"3306", L"MariaDB"};
    for (size_t i = 0; i < std::size(kDatabaseGetters); ++i)
        EXPECT_EQ(kDatabaseGetters[i].get(), expected[i]) << kDatabaseGetters[i].name;
    EXPECT_EQ(getDbPassword(), L"secret");
}

TEST(PanelConfig, ProductRootIsNormalisedAndAskedUntilItIsHad)
{
    if (svctest::ranInFreshProcess())
        return;
    // The first rule covers one request and the second all later ones, so the first call fails and
    // the next gets the root.
    PanelStub stub(
        "getString PRODUCT_ROOT_D 1 error:not yet\n"
        "getString PRODUCT_ROOT_D * text:C:/Panel//\n");
    const auto e = testsupport::thrown<vexception>([] { getProductRootDir(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, L"not yet");
    ASSERT_FALSE(e->trace.empty());
    EXPECT_EQ(e->trace.back().context, L"Unable to call getString(PRODUCT_ROOT_D)");
    EXPECT_EQ(getProductRootDir(), L"C:\\Panel");
    EXPECT_EQ(getAdminDir(), L"C:\\Panel\\admin");
    EXPECT_EQ(getAdminBin64Dir(), L"C:\\Panel\\admin\\bin64");
    EXPECT_EQ(getAdminBinDir(), L"C:\\Panel\\admin\\bin");
    // Once had, the root is never asked again.
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(PanelConfig, ProductDataDirIsAskedAtEveryCall)
{
    // Normalising drops the single dot, cancels "old" against the two dots after it and removes
    // the trailing backslash.
    PanelStub stub("getString PRODUCT_DATA_D * text:D:\\Data\\.\\old\\..\\\n");
    EXPECT_EQ(getProductDataDir(), L"D:\\Data");
    EXPECT_EQ(getProductDataDir(), L"D:\\Data");
    EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
