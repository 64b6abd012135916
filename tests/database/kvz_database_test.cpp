/*
 * Tests KVZDatabase against a real server, with a stub in place of the panel service. Connection
 * settings come from the TORVEL_DB_* variables first and from the service for those left unset, so
 * the tests steer both and compare the list of requests the stub received. The stub, the
 * installation value and the variables must be in place before the database object is built,
 * because its constructor already asks for the provider name. Other tests cover port parsing, the
 * misc table and the choice of provider.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/environment.h"
#include "core/registry.h"
#include "database/kvz_database.h"
#include "db_fixture.h"
#include "support/machine_root.h"
#include "support/checks.h"

namespace {

using dbtest::loggedLines;
using dbtest::widen;

using testsupport::narrow;

// Sets or removes environment variables for its lifetime.
class EnvironmentOverride {
public:
    void set(const wchar_t* name, std::optional<std::wstring> value)
    {
        // Saves the value on the first change of a name only. A later call would otherwise save
        // the test's own value and restore that at the end.
        if (!saved_.count(name)) {
            VEnvironmentVariables current;
            current.load();
            saved_[name] = current.exist(name) ? std::optional<std::wstring>(current[name]) : std::nullopt;
        }
        // A null value removes the variable, which is not the same as setting it to empty text.
        SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~EnvironmentOverride()
    {
        for (const auto& [name, value] : saved_)
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    // What each changed variable held before; nullopt means it did not exist, so the destructor
    // removes it again.
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// Writes the installation value without which KVZDatabase refuses to connect.
void setInstallDir()
{
    registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TORVEL\\Installer\\TorvelCP", KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"INSTALLDIR", L"C:\\Panel");
}

// Gives the requests in the order received, as "method argument", for example "getString
// MySQL_DB_HOST".
std::vector<std::string> requested(const svctest::PanelStub& stub)
{
    std::vector<std::string> lines;
    for (const auto& request : stub.requests())
        lines.push_back(request.method + " " + request.argument);
    return lines;
}

const char* const providerRule = "getString TORVEL_DATABASE_PROVIDER_NAME * text:MySQL\n";

// Each test runs in a process of its own: the panel-service client is built once per process.
class KVZDatabaseTest : public dbtest::DatabaseTest {
protected:
    // Points the connection at this test's database; host, login and the rest still come from the
    // variables the server script exported.
    void useOwnDatabase() { environment.set(L"TORVEL_DB_NAME", wname()); }

    EnvironmentOverride environment;
    svctest::LogRecorder logs;
};

TEST_F(KVZDatabaseTest, EnvironmentSettingsSaveEveryServiceRequest)
{
    // True in the process that started the fresh one, which has nothing left to do; the body below
    // runs in the new process.
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(providerRule);
    setInstallDir();
    useOwnDatabase();
    // False builds the object without connecting, so the provider name is the one thing asked for
    // so far.
    KVZDatabase database(false);
    EXPECT_EQ(requested(stub), std::vector<std::string>{"getString TORVEL_DATABASE_PROVIDER_NAME"});
    database.connect();
    database.connect();
    // Still one request after two connects: the variables supplied the settings, and connecting
    // again asked for nothing.
    EXPECT_EQ(requested(stub).size(), 1u);
    RecordSetPtr current = database.query(L"SELECT DATABASE()");
    ASSERT_TRUE(current->next());
    EXPECT_EQ(getFieldString(current, 0), wname());
    EXPECT_EQ(loggedLines(logs, L"SQL: "), std::vector<std::wstring>{L"SQL: SELECT DATABASE()"});
}

TEST_F(KVZDatabaseTest, PanelServiceSuppliesWhatTheEnvironmentLeavesUnset)
{
    if (svctest::ranInFreshProcess())
        return;
    const auto s = settings();
    // The port is sent with "abc" behind it, so the connection succeeds only if the leading digits
    // alone are used.
    svctest::PanelStub stub(std::string(providerRule) +                                   //
                            "getString MySQL_DB_HOST * text:" + s.host + "\n" +           //
                            "getString TORVEL_DATABASE_LOGIN * text:" + s.login + "\n" +  //
                            "getString mySQLDBName * text:" + name() + "\n" +             //
                            "getPassword TORVEL_DATABASE_PASSWORD * text:" + s.password + "\n" +
                            "getString MySQL_DB_PORT * text:" + std::to_string(s.port) + "abc\n");
    setInstallDir();
    // An empty variable counts as unset.
    environment.set(L"TORVEL_DB_HOST", L"");
    for (const wchar_t* unset :
         {L"TORVEL_DB_LOGIN", L"TORVEL_DB_NAME", L"TORVEL_DB_PASSWD", L"TORVEL_DB_PORT", L"TORVEL_DB_SOCK"})
        environment.set(unset, std::nullopt);
    KVZDatabase database(true);
    // The order is checked as well. No request stands for the socket, although its variable is
    // unset.
    EXPECT_EQ(requested(stub), (std::vector<std::string>{
                                   "getString TORVEL_DATABASE_PROVIDER_NAME",
                                   "getString MySQL_DB_HOST",
                                   "getString TORVEL_DATABASE_LOGIN",
                                   "getString mySQLDBName",
                                   "getPassword TORVEL_DATABASE_PASSWORD",
                                   "getString MySQL_DB_PORT",
                               }));
    // An answer with this database's name shows that the settings from the service were really
    // used to connect.
    RecordSetPtr current = database.query(L"SELECT DATABASE()");
    ASSERT_TRUE(current->next());
    EXPECT_EQ(getFieldString(current, 0), wname());
}

TEST_F(KVZDatabaseTest, UnavailablePasswordOrInstallationStopsTheConnect)
{
    if (svctest::ranInFreshProcess())
        return;
    // A machine without the installation's value, even where other tests of this process set it.
    testsupport::MachineRoot machine;
    svctest::PanelStub stub(std::string(providerRule) + "getPassword TORVEL_DATABASE_PASSWORD * error:access denied\n");
    useOwnDatabase();
    // Without the installation's value nothing else is looked at, whatever the environment says.
    try {
        KVZDatabase database(true);
        ADD_FAILURE() << "connected";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message, L"Unable to connect to Torvel database on service node");
    }
    // No provider line in the log: the attempt ended before the provider was used.
    EXPECT_TRUE(loggedLines(logs, L"MySQLDatabaseProvider").empty());

    setInstallDir();
    // Without the variable the password has to come from the service, whose rule answers with an
    // error.
    environment.set(L"TORVEL_DB_PASSWD", std::nullopt);
    KVZDatabase database(false);
    try {
        database.connect();
        ADD_FAILURE() << "connected";
    } catch (const VDatabase::ConnectException&) {
        ADD_FAILURE() << "the service's failure should propagate, not a refused connection";
    } catch (const vexception& e) {
        EXPECT_NE(e.toString().find(L"access denied"), std::wstring::npos) << narrow(e.toString());
    }
    EXPECT_FALSE(database.provider().isConnected());
}

TEST(PortText, ConvertsLeadingDigitsAndRefusesWhatDoesNotFit)
{
    // Leading blanks and a sign are accepted, reading stops at the first other character, and text
    // without digits gives 0. The values 2147483647 and -2147483648 are the ends of the int32_t
    // range.
    const std::pair<const wchar_t*, int32_t> cases[] = {
        {L"3306", 3306},
        {L"  +42", 42},
        {L"-7", -7},
        {L"abc", 0},
        {L"12ab", 12},
        {L"", 0},
        {L"2147483647", 2147483647},
        {L"-2147483648", INT32_MIN},
        {L"00080", 80},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(portFromText(text), port) << narrow(text);
    // The first and last lie one step outside the range. 4294967296 is 2^32, which would become 0
    // if cut to 32 bits, and the twenty-digit number does not fit in 64 bits either.
    for (const wchar_t* text : {L"2147483648", L"4294967296", L"99999999999999999999", L"-2147483649"})
        EXPECT_THROW(portFromText(text), vexception) << narrow(text);
}

TEST_F(KVZDatabaseTest, MiscValuesAreReadWrittenAndRemoved)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(providerRule);
    setInstallDir();
    useOwnDatabase();
    // The primary key is what lets REPLACE INTO overwrite a parameter instead of adding a second
    // row.
    inDatabase().exec("CREATE TABLE misc (param VARCHAR(255) PRIMARY KEY, val TEXT) CHARACTER SET utf8");
    inDatabase().exec("INSERT INTO misc VALUES ('null_value', NULL), ('empty_value', '')");
    KVZDatabase database(true);

    // A missing row, a NULL and an empty text all give the caller's default.
    for (const wchar_t* unset : {L"missing", L"null_value", L"empty_value"})
        EXPECT_EQ(database.getMiscValue(unset, L"default"), L"default") << narrow(unset);

    // The quote would end the SQL literal early and the final backslash would swallow its closing
    // quote, so this passes only when escaped as both name and condition.
    const std::wstring hostile = L"it's `odd`; DROP TABLE misc; -- \\";
    for (const std::wstring& name : {std::wstring(L"vps_cloning_mode"), hostile}) {
        SCOPED_TRACE(narrow(name));
        database.setMiscValue(name, L"true");
        database.setMiscValue(name, L"Grüße 'v2'");
        EXPECT_EQ(database.getMiscValue(name, L""), L"Grüße 'v2'");
        database.removeMiscValue(name);
        EXPECT_EQ(database.getMiscValue(name, L"gone"), L"gone");
    }
    // A value is read whole, a zero byte and what follows it included.
    for (const std::wstring& value :
         {std::wstring(L"x\0y", 3), std::wstring(L"\0", 1), std::wstring(L"Gr\u00fc\0\u00df", 4)}) {
        // The values are built with explicit lengths, as a plain literal would stop at its first
        // zero: L"x\0y" would become "x".
        database.setMiscValue(L"zero_byte", value);
        EXPECT_EQ(database.getMiscValue(L"zero_byte", L"default"), value);
    }
    database.removeMiscValue(L"zero_byte");
    // Removing a name that is not there is no error, and its DELETE is still sent and logged.
    database.removeMiscValue(L"never_there");
    // The two rows inserted at the start remain: all written values are gone, and the DROP TABLE
    // inside the name did not run.
    EXPECT_EQ(inDatabase().scalar("SELECT COUNT(*) FROM misc"), "2");

    const std::wstring escaped = database.provider().escape(hostile);
    EXPECT_EQ(loggedLines(logs, L"SQL: DELETE"),
              (std::vector<std::wstring>{L"SQL: DELETE FROM misc WHERE (param = 'vps_cloning_mode')",
                                         L"SQL: DELETE FROM misc WHERE (param = '" + escaped + L"')",
                                         L"SQL: DELETE FROM misc WHERE (param = 'zero_byte')",
                                         L"SQL: DELETE FROM misc WHERE (param = 'never_there')"}));
    EXPECT_EQ(loggedLines(logs, L"SQL: SELECT val FROM misc WHERE (param = 'missing')").size(), 1u);
    // Lines are matched by prefix, and this one includes the value 'true', so the second write of
    // the same name is not counted.
    EXPECT_EQ(
        loggedLines(
            logs, L"MySQLDatabaseProvider Execute: REPLACE INTO misc (param, val) VALUES ('vps_cloning_mode', 'true')")
            .size(),
        1u);
}

TEST(DatabaseProviderFactory, MakesTheMySQLProviderByExactName)
{
    // An empty name selects MySQL as the default.
    for (const wchar_t* accepted : {L"", L"MySQL"}) {
        DatabaseProviderPtr provider = CreateDatabaseProvider(accepted);
        EXPECT_EQ(provider->name(), L"MySQL");
        EXPECT_FALSE(provider->isConnected());
    }
    // A difference in case, another name or a trailing space is enough to be refused.
    for (const wchar_t* refused : {L"mysql", L"MariaDB", L"MySQL "}) {
        DatabaseProviderPtr holder;
        try {
            CreateDatabaseProvider(refused, holder);
            ADD_FAILURE() << narrow(refused);
        } catch (const vexception& e) {
            EXPECT_EQ(e.message, std::wstring(L"Unable to build database provider ") + refused);
            ASSERT_EQ(e.trace.size(), 1u);
            EXPECT_EQ(e.trace.front().function, "CreateDatabaseProvider");
            EXPECT_TRUE(e.trace.front().context.empty());
        }
        // The output argument stays empty when the factory throws.
        EXPECT_FALSE(holder);
    }
}

TEST_F(KVZDatabaseTest, ConfiguredProviderFollowsThePanelService)
{
    if (svctest::ranInFreshProcess())
        return;
    // The two rules answer one call after the other. "Oracle" reaches the factory, which refuses
    // it, while the error on the second call leads to the default.
    svctest::PanelStub stub(
        "getString TORVEL_DATABASE_PROVIDER_NAME 1 text:Oracle\n"
        "getString TORVEL_DATABASE_PROVIDER_NAME 1 error:unavailable\n");
    EXPECT_THROW(createConfiguredDatabaseProvider(), vexception);
    // A service that cannot answer leaves the default.
    EXPECT_EQ(createConfiguredDatabaseProvider()->name(), L"MySQL");
}

}  // namespace
