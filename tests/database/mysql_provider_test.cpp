/*
 * Exercises the MySQL provider against a running server, and its version check and password
 * masking without one. Most tests share a fixture that pairs the provider with a second,
 * administrative session on the same server, so that one session can check or break what the other
 * did. Statements go in through the provider, and the outcome is read back from record sets, from
 * the second session, from exception texts and from the recorded log lines. A test calls connect()
 * itself, which leaves room for tests of a provider that is unconnected, refused or cut off. On
 * Windows a small relay gives the provider a named pipe to connect through.
 */
#ifdef _WIN32
#include <winsock2.h>
#endif
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/format.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "database/mysql_provider.h"
#include "db_fixture.h"
#include "support/ports.h"
#include "support/checks.h"

namespace {

using dbtest::loggedLines;
using dbtest::widen;

using testsupport::narrow;

using testsupport::refusedPort;

// The client error number in a "... error NNNN:text" message.
unsigned errorNumber(const std::wstring& message)
{
    // For "MySql error 1146:Table ..." the match starts at the space before "error", the 7 skips
    // the seven characters of the marker, and wcstoul stops at the colon, giving 1146. A message
    // without the marker gives 0, which no test here accepts as an error number.
    const size_t at = message.find(L" error ");
    return at == std::wstring::npos ? 0 : static_cast<unsigned>(std::wcstoul(message.c_str() + at + 7, nullptr, 10));
}

class ProviderTest : public dbtest::DatabaseTest {
protected:
    void connect() { dbtest::connectAsRoot(provider, name()); }

    // Ends the provider's session from a second session, as a server restart or a killed client would.
    void killProviderSession()
    {
        // CONNECTION_ID() answers for the session that runs it, so the id has to be asked through
        // the provider, while the KILL goes through the other session. The provider is not told,
        // and finds out with its next statement.
        RecordSetPtr id(provider.query(L"SELECT CONNECTION_ID()"));
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(id->next());
        admin().exec("KILL " + narrow(getFieldString(id, 0)));
    }

    // Declared ahead of the provider, so it is built first and destroyed last, and outlives
    // whatever the provider does while it is being destroyed.
    svctest::LogRecorder logs;
    MySQLDatabaseProvider provider;
};

TEST_F(ProviderTest, ConnectSetsTheSessionUpAndLogsEachStatement)
{
    connect();
    EXPECT_TRUE(provider.isConnected());
    EXPECT_TRUE(provider.ping());
    EXPECT_NE(provider.version().find(L"MariaDB"), std::wstring::npos);
    // The list is exact and in order, and it covers the calls just above as well as the connect.
    // It has to be compared before the next query, which would add a line of its own.
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider "),
              (std::vector<std::wstring>{
                  L"MySQLDatabaseProvider Execute: SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
                  L"MySQLDatabaseProvider Query: select version()",
                  L"MySQLDatabaseProvider Execute: SET NAMES 'utf8'",
                  L"MySQLDatabaseProvider Query: select version()",
              }));
    RecordSetPtr session(provider.query(L"SELECT @@tx_isolation, @@character_set_client, DATABASE()"));
    ASSERT_TRUE(session->next());
    EXPECT_EQ(getFieldString(session, 0), L"READ-UNCOMMITTED");
    // Four characters are compared, so a server that reports utf8mb3 or utf8mb4 passes too.
    EXPECT_EQ(getFieldString(session, 1).substr(0, 4), L"utf8");
    EXPECT_EQ(getFieldString(session, 2), wname());
}

#ifdef _WIN32
// A Windows client's socket is a named pipe of the server's (host "."). The test server listens on
// TCP only here, so the test serves the pipe itself and carries one client's bytes to the server.
class PipeToServer {
public:
    // The process id keeps the pipe names of test processes running side by side apart, and the
    // pipe has a single instance, so one client is served. The pipe is opened for overlapped work
    // so that a waiting transfer can be given up when the test ends. The threads start last, once
    // the events and the server socket they use are in place.
    PipeToServer(const std::string& host, unsigned port)
        : name_(L"torvel-db-test-" + std::to_wstring(GetCurrentProcessId())),
          pipe_(CreateNamedPipeW((L"\\\\.\\pipe\\" + name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr))
    {
        EXPECT_TRUE(pipe_) << GetLastError();
        WSADATA winsock;
        WSAStartup(MAKEWORD(2, 2), &winsock);
        server_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = inet_addr(host.c_str());
        EXPECT_EQ(::connect(server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << WSAGetLastError();
        // This thread waits for the client and then carries its bytes to the server. The other one
        // starts at once too, but holds back until this one has signalled the accept.
        toServer_ = std::thread([this] {
            if (accept())
                carryToServer();
        });
        toClient_ = std::thread([this] { carryToClient(); });
    }

    ~PipeToServer()
    {
        // The order matters. The event wakes a thread that waits for the pipe or for the accept,
        // and the shutdown is for one blocked in recv, which does not watch the event. Joining
        // before both could wait forever, and closing the socket before the joins would take it
        // away from a running thread.
        SetEvent(stop_.get());
        shutdown(server_, SD_BOTH);
        toServer_.join();
        toClient_.join();
        closesocket(server_);
        WSACleanup();
    }

    const std::wstring& name() const { return name_; }

private:
    // Waits for the transfer, or for the end of the test; false when it failed or the test ended.
    bool finish(OVERLAPPED& record, BOOL started, DWORD& count)
    {
        // An overlapped call that returns FALSE with ERROR_IO_PENDING has merely not finished yet.
        // Other errors are final, except that a client already connected counts as a successful
        // accept.
        if (!started && GetLastError() != ERROR_IO_PENDING)
            return GetLastError() == ERROR_PIPE_CONNECTED;  // the client came before the accept
        // The transfer's event stands first because the wait reports the lowest signalled index: a
        // transfer that completed just as the test ends still counts as done.
        const HANDLE events[] = {record.hEvent, stop_.get()};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_.get(), &record);
            // Cancelling only asks for the end. Waiting here until the operation is really over
            // keeps the system from writing into the record and the buffer, which live on the
            // stack of the calling function, after that function has returned.
            GetOverlappedResult(pipe_.get(), &record, &count, TRUE);
            return false;
        }
        // The byte count comes from here, as the read and write calls pass no counter of their
        // own. A call that completed at once takes this path as well, since its event is already
        // signalled.
        return GetOverlappedResult(pipe_.get(), &record, &count, FALSE);
    }

    bool accept()
    {
        const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED record{};
        record.hEvent = event.get();
        DWORD count = 0;
        const bool accepted = finish(record, ConnectNamedPipe(pipe_.get(), &record), count);
        // Releases carryToClient(). When the accept fails the event stays unset, and that thread
        // leaves through the stop event instead.
        if (accepted)
            SetEvent(accepted_.get());
        return accepted;
    }

    void carryToServer()
    {
        // One event serves the whole loop: each new overlapped read resets it on starting, and
        // finish() has seen the previous read end by then.
        const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED record{};
        record.hEvent = event.get();
        char buffer[16384];
        DWORD count = 0;
        // The loop ends when the client closes its end, when the test stops, on an empty read, or
        // when the server socket does not take the whole piece.
        while (finish(record, ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &record), count) && count > 0 &&
               ::send(server_, buffer, static_cast<int>(count), 0) == static_cast<int>(count)) {
        }
        // Closes the sending half only, so the server learns that the client is done while the
        // other thread can still receive what remains of the answer.
        shutdown(server_, SD_SEND);
    }

    void carryToClient()
    {
        // In this protocol the server speaks first, so its greeting may arrive before a client has
        // opened the pipe. Until the accept the bytes stay in the socket, because a write to an
        // unconnected pipe would fail and end the relay.
        const HANDLE started[] = {accepted_.get(), stop_.get()};
        if (WaitForMultipleObjects(2, started, FALSE, INFINITE) != WAIT_OBJECT_0)
            return;
        const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED record{};
        record.hEvent = event.get();
        char buffer[16384];
        int received = 0;
        DWORD count = 0;
        while ((received = ::recv(server_, buffer, sizeof buffer, 0)) > 0 &&
               finish(record, WriteFile(pipe_.get(), buffer, static_cast<DWORD>(received), nullptr, &record), count)) {
        }
    }

    // Must stay ahead of the pipe handle, whose initializer builds the pipe's path from this name;
    // members are initialized in the order of their declaration.
    std::wstring name_;
    UniqueHandle pipe_;
    // A manual-reset event stays set, so one signal reaches both threads, including one that
    // starts waiting later.
    const UniqueHandle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const UniqueHandle accepted_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    SOCKET server_ = INVALID_SOCKET;
    std::thread toServer_;
    std::thread toClient_;
};
#endif

TEST_F(ProviderTest, ConnectsThroughTheSocketWithoutADatabase)
{
    const auto s = settings();
#ifdef _WIN32
    PipeToServer pipe(s.host, s.port);
    // The empty second argument names no database, which the NULL from DATABASE() below confirms.
    // The pipe name travels in the argument that carries the socket path on other systems.
    provider.connect(L".", L"", widen(s.login), widen(s.password), 0, pipe.name());
#else
    // The client library takes the host name "localhost" as a request for the local socket, not
    // for TCP.
    provider.connect(L"localhost", L"", widen(s.login), widen(s.password), 0, widen(s.socket));
#endif
    RecordSetPtr session(provider.query(L"SELECT DATABASE()"));
    ASSERT_TRUE(session->next());
    EXPECT_TRUE(session->isNull(0, false));
    provider.selectDatabase(wname());
    EXPECT_EQ(dbtest::widen(admin().scalar("SELECT 1")), L"1");
}

TEST(ServerVersion, SetNamesFromVersionFourPointOneOn)
{
    // The parts have to be compared as numbers: as text, "10.11" would sort before "4.1" and
    // wrongly fall below the limit. Whatever follows the numbers, such as "-MariaDB", plays no
    // part.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"4.1", true},    {L"4.1.22", true}, {L"4.0.27", false},         {L"3.23.58", false},
        {L"8.0.35", true}, {L"5.0", true},    {L"10.11.6-MariaDB", true}, {L"10.11.19-MariaDB-0+deb12u1", true},
    };
    for (const auto& [version, expected] : cases)
        EXPECT_EQ(sendsSetNames(version), expected) << narrow(version);
}

TEST_F(ProviderTest, ConnectTimeoutComesFromTheConfigKeyWithAFloor)
{
    registry config(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false);
    // The missing case comes before the loop, which leaves a value behind in the key.
    EXPECT_EQ(getMySQLConnectionTimeout(), 120u) << "missing";
    // The pairs straddle the floor: 59 is raised to 60, while 60 itself and anything larger, up to
    // the greatest 32-bit value, come back unchanged.
    const std::pair<DWORD, uint32_t> cases[] = {{0, 60}, {59, 60}, {60, 60}, {600, 600}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& [stored, expected] : cases) {
        config.set(L"MySQLConnectionTimeout", stored);
        EXPECT_EQ(getMySQLConnectionTimeout(), expected) << stored;
    }
    // A value of another type that fits four bytes is a configuration fault, and stops the connect.
    config.set(L"MySQLConnectionTimeout", L"");
    // Shows that connecting reads the setting: the fault surfaces from connect() and leaves no
    // half-open session.
    EXPECT_THROW(connect(), vexception);
    EXPECT_FALSE(provider.isConnected());
}

TEST_F(ProviderTest, RefusedConnectionThrowsConnectExceptionWithoutThePassword)
{
    const auto s = settings();
    struct Case {
        const char* what;
        int port;
        std::wstring password;
    };
    // The first case carries the real password to a port where nothing answers, the second a wrong
    // one to the real server, so the password is looked for in the texts of both a network failure
    // and a refused login.
    const Case cases[] = {
        {"nothing listens", static_cast<int>(refusedPort()), widen(s.password)},
        {"wrong password", static_cast<int>(s.port), L"Wrong-Secret-17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            provider.connect(widen(s.host), wname(), widen(s.login), c.password, c.port, L"");
            ADD_FAILURE() << "connected";
        } catch (const VDatabase::ConnectException& e) {
            EXPECT_EQ(e.message.rfind(L"Failed to connect to database: ", 0), 0u) << narrow(e.message);
            const std::wstring text = e.toString();
            // The recorded call lists host, database, login and port, and skips the password's
            // place between the last two. The blank after the final comma matches the empty socket
            // argument.
            EXPECT_NE(text.find(formatString(L"Unable to call connect(%s, %s, %s, %d, )", widen(s.host), wname(),
                                             widen(s.login), c.port)),
                      std::wstring::npos)
                << narrow(text);
            EXPECT_EQ(text.find(c.password), std::wstring::npos);
        }
        EXPECT_FALSE(provider.isConnected());
    }
    // A port the library would cut to 16 bits is refused before anything is sent.
    for (int port : {-1, 65536 + static_cast<int>(s.port)}) {
        // With a server on port 3306 the second value is 68842, whose low 16 bits are 3306 again.
        // Without the range check the connect would reach the real server and succeed.
        EXPECT_THROW(provider.connect(widen(s.host), wname(), widen(s.login), widen(s.password), port, L""), vexception)
            << port;
        EXPECT_FALSE(provider.isConnected());
    }
    // A failed connect leaves the provider ready for the next one.
    connect();
    EXPECT_TRUE(provider.ping());
}

TEST_F(ProviderTest, StatementsAndQueriesRoundTripUtf8AndAreLogged)
{
    connect();
    provider.execute(L"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40)) CHARACTER SET utf8");
    // Combines what could end or bend a literal (both kinds of quote, a backslash, a comment
    // start) with characters of two and three bytes in UTF-8, so a slip in escaping or in
    // conversion changes the value read back.
    const std::wstring value = L"O'Brien \\ \"x\"; -- Grüße €";
    provider.execute(L"INSERT INTO t (v) VALUES ('" + provider.escape(value) + L"')");
    // The first row of a new AUTO_INCREMENT table gets 1.
    EXPECT_EQ(provider.lastInsertId(), 1u);
    RecordSetPtr rows(provider.query(L"SELECT v FROM t"));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(getFieldString(rows, 0), value);
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Query: SELECT v"),
              std::vector<std::wstring>{L"MySQLDatabaseProvider Query: SELECT v FROM t"});
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: INSERT").size(), 1u);

    // A statement that yields rows, sent through execute, leaves the session usable.
    provider.execute(L"SELECT v FROM t");
    // If execute left the rows of the SELECT unread, the client library would refuse this
    // statement as out of sequence.
    provider.execute(L"DO 1");
}

TEST_F(ProviderTest, FailuresNameTheStatementAndTheServerError)
{
    connect();
    struct Case {
        const char* what;
        std::function<void()> run;
        std::wstring message;
        std::wstring step;
    };
    // The third statement succeeds on the server but yields no result set, and query() treats that
    // as a failure too. Its expected message stops before the error number, so none is required
    // there.
    const Case cases[] = {
        {"execute", [&] { provider.execute(L"INSERT INTO missing VALUES (1)"); },
         L"Can't execute INSERT INTO missing VALUES (1): MySql error 1146:Table '" + wname() +
             L".missing' doesn't exist",
         L"Unable to call execute(INSERT INTO missing VALUES (1))"},
        {"query", [&] { provider.query(L"SELEKT 1"); }, L"Can't query SELEKT 1: MySQLDatabaseProvider error 1064:",
         L"Unable to call query(SELEKT 1)"},
        {"no result set", [&] { provider.query(L"SET @a = 1"); },
         L"Can't get result for query SET @a = 1 MySQLDatabaseProvider error ", L"Unable to call query(SET @a = 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (const auto e = testsupport::thrown<vexception>(c.run)) {
            // Compared as a prefix, which lets an expected message leave out the server's own
            // wording after the number.
            EXPECT_EQ(e->message.substr(0, c.message.size()), c.message) << narrow(e->message);
            ASSERT_FALSE(e->trace.empty());
            // The last trace entry holds the provider call with its statement, apart from the
            // message.
            EXPECT_EQ(e->trace.back().context, c.step);
        }
    }
    // An empty result is a result.
    RecordSetPtr none(provider.query(L"SELECT 1 FROM DUAL WHERE 1 = 0"));
    // Sets a SELECT that matches nothing, which gives a record set of zero rows, apart from the
    // SET above, which gives none and throws.
    EXPECT_EQ(none->rowCount(), 0u);
}

TEST(PasswordMask, EveryPasswordValueIsHidden)
{
    // Each value becomes a single star whatever its length, and an empty one is starred as well,
    // so the masked text does not tell them apart. Neither an escaped quote nor a doubled one ends
    // the value. A literal that is never closed is hidden up to the end of the text, which matters
    // once a long statement has been cut inside a password. Keywords match in either case and keep
    // their spelling.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"SELECT 1", L"SELECT 1"},
        {L"SET PASSWORD = PASSWORD('secret')", L"SET PASSWORD = PASSWORD('*')"},
        {L"CREATE USER u IDENTIFIED BY 'secret' WITH MAX_QUERIES_PER_HOUR 1",
         L"CREATE USER u IDENTIFIED BY '*' WITH MAX_QUERIES_PER_HOUR 1"},
        {L"SET PASSWORD = PASSWORD('')", L"SET PASSWORD = PASSWORD('*')"},
        {L"SET PASSWORD = PASSWORD('it\\'s''x\\\\')", L"SET PASSWORD = PASSWORD('*')"},
        {L"ALTER USER a IDENTIFIED BY 'one', b IDENTIFIED BY 'two'",
         L"ALTER USER a IDENTIFIED BY '*', b IDENTIFIED BY '*'"},
        {L"x identified by 'low' y Password('mixed')", L"x identified by '*' y Password('*')"},
        {L"IDENTIFIED BY 'a' PASSWORD('b')", L"IDENTIFIED BY '*' PASSWORD('*')"},
        {L"SET PASSWORD = PASSWORD('never closed", L"SET PASSWORD = PASSWORD('*"},
    };
    for (const auto& [sql, masked] : cases)
        EXPECT_EQ(MySQLDatabaseProvider::removePasswordFromSql(sql), masked) << narrow(sql);
}

TEST_F(ProviderTest, PasswordsAreMaskedInLogsAndErrorTexts)
{
    connect();
    // Both statements fail on the missing table, so each one is written to the log and to an
    // exception, and both places have to mask it.
    const std::pair<std::function<void()>, const wchar_t*> cases[] = {
        {[&] { provider.execute(L"SELECT PASSWORD('Top-Secret-1') FROM missing"); }, L"Top-Secret-1"},
        {[&] { provider.query(L"SELECT password('Top-Secret-2') FROM missing"); }, L"Top-Secret-2"},
    };
    for (const auto& [run, secret] : cases) {
        if (const auto e = testsupport::thrown<vexception>(run)) {
            EXPECT_EQ(e->toString().find(secret), std::wstring::npos) << narrow(e->toString());
            // Finding the mask proves that the statement is in the text with its value replaced; a
            // text that dropped the statement altogether would pass the check above.
            EXPECT_NE(e->toString().find(L"('*')"), std::wstring::npos) << narrow(e->toString());
        }
    }
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.text.find(L"Top-Secret"), std::wstring::npos) << narrow(line.text);
}

// A statement of megabytes goes to the server whole; its log line and error texts carry a few KiB
// of it with the count of what was cut, and a password cut by the clip stays hidden.
TEST_F(ProviderTest, BigStatementsTravelWholeAndTheirTextsAreClipped)
{
    connect();
    provider.execute(L"CREATE TABLE big (v longtext)");
    const std::wstring value(1 << 20, L'x');
    provider.execute(L"INSERT INTO big VALUES ('" + value + L"')");
    // Asked through the other session, so the provider does not vouch for itself. LENGTH counts
    // bytes, and as each x is one byte the result equals the 1048576 characters sent.
    EXPECT_EQ(admin().scalar("SELECT LENGTH(v) FROM `" + name() + "`.big"), std::to_string(value.size()));

    // The password begins just before the clip and ends after it.
    const std::wstring prefix = L"PASSWORD('";
    const std::wstring cutSecret = L"SELECT '" + std::wstring(RunTime::kLogValueLimit - 10 - prefix.size(), L'y') +
                                   L"', " + prefix + L"Top-Secret-9') FROM missing";
    // Each call is bound to fail, on a missing table, a syntax error or a connect that finds no
    // server, because only a failure yields an error text to measure.
    const std::function<void()> cases[] = {
        [&] { provider.execute(L"INSERT INTO missing VALUES ('" + value + L"')"); },
        [&] { provider.query(L"SELECT '" + value + L"' FROM missing"); },
        [&] { provider.replace(L"", L"INSERT INTO missing VALUES ('" + value + L"')"); },
        [&] { provider.replace(L"", L"UPSERT INTO missing VALUES ('" + value + L"')"); },
        [&] { provider.execute(cutSecret); },
        // Connection settings can come from outside, the panel service's answers among them.
        [&] { MySQLDatabaseProvider().connect(value, value, value, L"", 1, value); },
    };
    for (const auto& run : cases) {
        if (const auto e = testsupport::thrown<vexception>(run)) {
            const std::wstring text = e->toString();
            // An error text may repeat the statement, in its message and again in the recorded
            // call, so its bound is wider than that of a single log line below.
            EXPECT_LT(text.size(), 8 * RunTime::kLogValueLimit);
            EXPECT_NE(text.find(L" more characters)"), std::wstring::npos) << narrow(text.substr(0, 200));
            // Searching for the beginning of the password also catches one of which the clip left
            // only a part.
            EXPECT_EQ(text.find(L"Top-Sec"), std::wstring::npos) << narrow(text);
        }
    }
    for (const auto& line : logs.lines()) {
        EXPECT_LT(line.text.size(), 2 * RunTime::kLogValueLimit);
        EXPECT_EQ(line.text.find(L"Top-Sec"), std::wstring::npos) << narrow(line.text);
    }
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider Execute: INSERT INTO big VALUES ('xxx").size(), 1u);
}

// Counts how often the provider asks for help. With connectAgain false it returns without
// restoring anything, like a callback that finds the server still gone.
class Reconnector : public ReconnectCallback {
public:
    Reconnector(std::string database, bool connectAgain) : database_(std::move(database)), connectAgain_(connectAgain)
    {
    }
    void reconnect(IDatabaseProvider* provider) override
    {
        // Counted first, so that a call whose connect throws is counted as well.
        ++calls;
        // Reconnects the provider it was handed, which at that moment is still inside the
        // execute() or query() that lost its session.
        if (connectAgain_)
            dbtest::connectAsRoot(*provider, database_);
    }
    int calls = 0;

private:
    std::string database_;
    bool connectAgain_;
};

TEST_F(ProviderTest, LostConnectionFailsAtOnceWithoutCallback)
{
    connect();
    killProviderSession();
    if (const auto e = testsupport::thrown<vexception>([&] { provider.execute(L"DO 1"); })) {
        const unsigned error = errorNumber(e->message);
        // Any of the three numbers passes; the 0 that errorNumber() gives for a message without a
        // number does not.
        EXPECT_TRUE(error == 2013 || error == 2006 || error == 1927) << narrow(e->message);
    }
    EXPECT_TRUE(loggedLines(logs, L"MySQLDatabaseProvider::execute reconnect").empty());
}

TEST_F(ProviderTest, LostConnectionCallsTheCallbackOnceAndRetriesOnce)
{
    connect();
    // The provider is given the address of this object, so it has to live for as long as
    // statements may still call it.
    Reconnector reconnects(name(), true);
    provider.setReconnectCallback(&reconnects);
    killProviderSession();
    // That no exception comes out shows the statement was sent again after the callback had
    // restored the session.
    provider.execute(L"DO 1");
    EXPECT_EQ(reconnects.calls, 1);
    killProviderSession();
    RecordSetPtr rows(provider.query(L"SELECT 2"));
    // The counter runs on: one call from the execute above and one from this query.
    EXPECT_EQ(reconnects.calls, 2);
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider::execute reconnect").size(), 1u);
    EXPECT_EQ(loggedLines(logs, L"MySQLDatabaseProvider::query reconnect").size(), 1u);

    // A callback that cannot help: one call, and the second failure is reported.
    Reconnector useless(name(), false);
    provider.setReconnectCallback(&useless);
    killProviderSession();
    if (const auto e = testsupport::thrown<vexception>([&] { provider.execute(L"DO 1"); })) {
        const unsigned error = errorNumber(e->message);
        EXPECT_TRUE(error == 2013 || error == 2006 || error == 1927) << narrow(e->message);
    }
    // The repeated statement failed as well and did not lead to a second call, so a dead server
    // cannot keep the provider in a loop.
    EXPECT_EQ(useless.calls, 1);
}

TEST_F(ProviderTest, HostileNamesAndValuesCannotChangeAStatement)
{
    connect();
    const std::string hostile = name() + "x`y';DROP DATABASE z;--";
    // The backtick is doubled by hand, so the server creates a database named exactly like the
    // string above, without relying on the provider's own quoting.
    admin().exec("CREATE DATABASE `" + name() + "x``y';DROP DATABASE z;--`");
    // This database is an extra one made by the test, so it is dropped here on both ways out; the
    // exception is passed on afterwards and still fails the test.
    try {
        provider.selectDatabase(widen(hostile));
        RecordSetPtr current(provider.query(L"SELECT DATABASE()"));
        ASSERT_TRUE(current->next());
        EXPECT_EQ(getFieldString(current, 0), widen(hostile));
        EXPECT_EQ(quoteIdentifier(L"a`b"), L"`a``b`");
        // The quote in the name has to stay inside the literal of the lookup. The answer is then a
        // plain false, not a syntax error.
        EXPECT_FALSE(provider.tableExists(L"t'; DROP TABLE x; --"));
        // The server sees the whole value as one literal.
        const std::wstring value = L"'); DROP DATABASE " + wname() + L"; -- \\";
        RecordSetPtr echo(provider.query(L"SELECT '" + provider.escape(value) + L"'"));
        ASSERT_TRUE(echo->next());
        EXPECT_EQ(getFieldString(echo, 0), value);
    } catch (...) {
        admin().exec("DROP DATABASE IF EXISTS `" + name() + "x``y';DROP DATABASE z;--`");
        throw;
    }
    admin().exec("DROP DATABASE IF EXISTS `" + name() + "x``y';DROP DATABASE z;--`");
}

TEST_F(ProviderTest, UnconnectedProviderRefusesStatementsAndClosesQuietly)
{
    EXPECT_FALSE(provider.isConnected());
    EXPECT_EQ(provider.name(), L"MySQL");
    // Closing before a connect was ever made is allowed and does nothing visible.
    EXPECT_NO_THROW(provider.close());
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"execute", [&] { provider.execute(L"DO 1"); }},    {"query", [&] { provider.query(L"SELECT 1"); }},
        {"escape", [&] { provider.escape(L"x"); }},         {"ping", [&] { provider.ping(); }},
        {"lastInsertId", [&] { provider.lastInsertId(); }}, {"lastError", [&] { provider.lastError(); }},
    };
    for (const auto& [what, run] : cases)
        EXPECT_THROW(run(), vexception) << what;
    // The empty slots send nothing, connected or not.
    provider.setExplicitIdTable(L"t");
    provider.reservedB();
    provider.reservedC();
    connect();
    // Taken after the connect, whose own statements are logged, so an equal count afterwards means
    // that the three calls logged nothing.
    const size_t before = logs.lines().size();
    provider.setExplicitIdTable(L"t");
    provider.reservedB();
    provider.reservedC();
    EXPECT_EQ(logs.lines().size(), before);
    provider.close();
    EXPECT_FALSE(provider.isConnected());
}

}  // namespace
