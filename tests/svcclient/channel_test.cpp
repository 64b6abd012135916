#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log_manager.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "core/win32_error.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "support/os_error.h"
#include "svcclient/channel.h"
#include "svcclient/srv_client.h"

namespace {

using svctest::PanelStub;

// The channel as the panel client builds it, but without connecting at once.
vpipechannel::client panelChannel() { return vpipechannel::client(registry::configKey, L"kvzpipe", false); }

std::wstring askString(vpipechannel::client& channel, const std::wstring& name)
{
    vserializer arguments;
    arguments.writeString(name);
    return channel.queryString(TorvelSrvClient::getStringMethod, arguments);
}

using testsupport::endsWith;

std::wstring failureOf(const std::function<void()>& action)
{
    const auto e = testsupport::thrown<vexception>(action);
    return e ? e->message : std::wstring();
}

TEST(ChannelPipeName, FollowsTheRegistryValueAtEachRead)
{
    const std::wstring key = L"SOFTWARE\\Torvel\\ChannelTest-" + RunTime::uniqueName(true);
    vpipechannel::client channel(key, L"somepipe", false);
    EXPECT_EQ(channel.pipeName(), L"\\\\.\\pipe\\somepipe");

    registry settings(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false);
    settings.set(L"somepipe", L"other");
    EXPECT_EQ(channel.pipeName(), L"\\\\.\\pipe\\other");

    const DWORD number = 7;
    settings.set(L"somepipe", number);
    EXPECT_EQ(failureOf([&] { channel.pipeName(); }).rfind(L"RegGetValue invalid type of '", 0), 0u);
}

TEST(Channel, RepliesComeBackWhole)
{
    PanelStub stub(
        "getString empty * hex:\n"
        "getString five * hex:0102030405\n");
    auto channel = panelChannel();
    struct Case {
        const wchar_t* name;
        std::vector<uint8_t> reply;
    };
    const Case cases[] = {{L"empty", {}}, {L"five", {1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        vserializer arguments;
        arguments.writeString(c.name);
        SerializerPtr reply = channel.query(TorvelSrvClient::getStringMethod, arguments);
        std::vector<uint8_t> bytes(c.reply.size());
        ASSERT_EQ(reply->size(), c.reply.size());
        if (!bytes.empty())
            reply->read(static_cast<uint32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(bytes, c.reply);
    }
    EXPECT_EQ(stub.connections(), 1);
}

// Once the request was written whole the service may have acted on it: whatever goes wrong with
// the reply, the request is not sent again, the query fails with the reply's error, and the next
// query connects anew.
TEST(Channel, ReplyThatGoesWrongIsNeverAnsweredBySendingAgain)
{
    struct Case {
        const char* reply;
        const wchar_t* failure;  // null: the platform's error for a message longer than the read
    };
    const Case cases[] = {
        {"frame:8:0102", L"Completed only 2 of 8 bytes"},
        {"frame:16777217", L"Reply of 16777217 bytes is larger than the limit of 16777216 bytes"},
        {"frame:2:010203", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        PanelStub stub(std::string("getString name 1 ") + c.reply + "\ngetString name * text:fine\n");
        auto channel = panelChannel();
        svctest::LogRecorder log;
        if (c.failure)
            EXPECT_EQ(failureOf([&] { askString(channel, L"name"); }), c.failure);
        else
            EXPECT_EQ(testsupport::osError([&] { askString(channel, L"name"); }).code,
                      static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(stub.requests().size(), 1u);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(askString(channel, L"name"), L"fine");
        EXPECT_EQ(stub.requests().size(), 2u);
        EXPECT_EQ(stub.connections(), 2);
    }
}

// A service that dies before it reads the request cannot have it: the write fails and the request
// goes out once more, on a new connection.
TEST(Channel, ServiceRestartIsRepairedWithinOneQuery)
{
    const std::string answers = "getString name * text:value\n";
    PanelStub stub(answers);
    auto channel = panelChannel();
    EXPECT_EQ(askString(channel, L"name"), L"value");
    stub.start(answers);
    svctest::LogRecorder log;
    EXPECT_EQ(askString(channel, L"name"), L"value");
    EXPECT_EQ(stub.connections(), 1);
    EXPECT_EQ(stub.requests().size(), 1u);
    // Whichever way the platform reports the vanished peer, one line says the exchange is repeated.
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, LogManager::Info);
    EXPECT_TRUE(endsWith(lines.back().text, L". Trying to reconnect."));
}

// A service that took the request and closed without a reply may have acted on it: the query gets an
// empty reply, and only the next one reconnects.
TEST(Channel, RequestTheServiceTookIsNotSentAgain)
{
    PanelStub stub(
        "recreateLockManagerMutex - 1 drop\n"
        "getString name 1 drop\n"
        "getString name * text:value\n");
    auto channel = panelChannel();
    SerializerPtr reply;
    EXPECT_NO_THROW(reply = channel.query(TorvelSrvClient::recreateLockManagerMutexMethod, vserializer()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 0u);
    EXPECT_EQ(stub.requests().size(), 1u);

    EXPECT_EQ(failureOf([&] { askString(channel, L"name"); }), L"Unexpected end of data when read from serializer.");
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(askString(channel, L"name"), L"value");
    EXPECT_EQ(stub.requests().size(), 3u);
    EXPECT_EQ(stub.connections(), 3);
}

void setReplyTimeout(DWORD milliseconds)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeReplyTimeout", milliseconds);
}

// Silence after a good start, or a length with no payload after it: the query fails once the reply
// time-out read at connection has passed, the request is not sent again (the service has it), and
// the next query does not take a late reply for its own.
TEST(Channel, SilentServiceFailsTheQueryAfterTheReplyTimeOut)
{
    for (const char* silence : {"silent", "frame:8"}) {
        SCOPED_TRACE(silence);
        PanelStub stub(std::string("getString greeting * text:hello\ngetString name 1 ") + silence +
                       "\ngetString name * text:value\n");
        setReplyTimeout(100);
        auto channel = panelChannel();
        EXPECT_EQ(askString(channel, L"greeting"), L"hello");
        // The end in use keeps the value it was opened with.
        setReplyTimeout(0);
        svctest::LogRecorder log;
        const vosexception failure = testsupport::osError([&] { askString(channel, L"name"); });
        EXPECT_EQ(failure.code, static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(stub.requests().size(), 2u);
        EXPECT_EQ(askString(channel, L"name"), L"value");
        EXPECT_EQ(stub.connections(), 2);
    }
}

// While a caller holds one, a service that fell silent costs it one time-out: the queries after it
// fail at once, unsent; once it is let go, queries go out again.
TEST(Channel, AfterOneReplyTimeOutTheHoldersQueriesFailAtOnce)
{
    PanelStub stub("getString first 1 silent\ngetString * * text:value\n");
    setReplyTimeout(100);
    auto channel = panelChannel();
    {
        const vpipechannel::OneReplyTimeOut oneTimeOut;
        EXPECT_EQ(testsupport::osError([&] { askString(channel, L"first"); }).code, static_cast<DWORD>(ERROR_TIMEOUT));
        for (const wchar_t* name : {L"first", L"second"})
            EXPECT_EQ(testsupport::osError([&] { askString(channel, name); }).code, static_cast<DWORD>(ERROR_TIMEOUT));
        EXPECT_EQ(stub.requests().size(), 1u);
    }
    setReplyTimeout(0);
    EXPECT_EQ(askString(channel, L"second"), L"value");
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(Channel, ReplyTimeOutIsConfigured)
{
    using vpipechannel::kDefaultReplyTimeout;
    using vpipechannel::kMaxReplyTimeout;
    EXPECT_EQ(vpipechannel::pipeReplyTimeout(), kDefaultReplyTimeout);
    struct Case {
        DWORD value;
        DWORD timeout;
    };
    for (const Case& c : {Case{1500, 1500}, Case{0, kDefaultReplyTimeout}, Case{kMaxReplyTimeout, kMaxReplyTimeout},
                          Case{kMaxReplyTimeout + 1, kMaxReplyTimeout}, Case{INFINITE, kMaxReplyTimeout}}) {
        setReplyTimeout(c.value);
        EXPECT_EQ(vpipechannel::pipeReplyTimeout(), c.timeout) << c.value;
    }
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeReplyTimeout", L"1500");
    EXPECT_EQ(vpipechannel::pipeReplyTimeout(), kDefaultReplyTimeout);
    setReplyTimeout(0);
}

TEST(Channel, ServiceErrorIsNotRepeated)
{
    PanelStub stub("getString name * error:no such setting\n");
    auto channel = panelChannel();
    svctest::LogRecorder log;
    EXPECT_EQ(failureOf([&] { askString(channel, L"name"); }), L"no such setting");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(stub.connections(), 1);
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(Channel, ConcurrentQueriesGetTheirOwnReplies)
{
    constexpr int kThreads = 4;
    std::string answers;
    for (int t = 0; t < kThreads; ++t)
        answers += "getString name" + std::to_string(t) + " * text:value" + std::to_string(t) + "\n";
    PanelStub stub(answers);
    auto channel = panelChannel();
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (askString(channel, L"name" + std::to_wstring(t)) != L"value" + std::to_wstring(t))
                    ++wrong[t];
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_EQ(stub.connections(), 1);
}

// ---- connection attempts ----

using testsupport::osError;

void setTryCount(DWORD value)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeConnectTryCount", value);
}

TEST(ChannelConnect, AbsentServiceCostsTwoSeriesOfAttempts)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PauseRecorder pauses;
    const std::wstring name = svctest::unusedPipeName();
    svctest::setPanelPipe(name);
    auto channel = panelChannel();
    svctest::LogRecorder log;
    const vosexception failure = osError([&] { askString(channel, L"name"); });
    EXPECT_EQ(failure.code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(endsWith(failure.message, L" at Unable to connect to pipe \\\\.\\pipe\\" + name));
    // The first series' failure is logged; the second's only reaches the caller.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogManager::Info);
    EXPECT_EQ(lines[0].text,
              L"Torvel Management service pipe communication error: " + failure.toString() + L". Trying to reconnect.");
    // Ten attempts, then ten more through the one reconnect.
    EXPECT_EQ(pauses.pauses(), std::vector<DWORD>(20, 500));
}

TEST(ChannelConnect, ConfiguredCountRulesTheConstructorAndTheQuery)
{
    if (!testsupport::isChildTest("ChannelConnect.ConfiguredCountRulesTheConstructorAndTheQuery")) {
        setTryCount(3);
        svctest::ranInFreshProcess();
        setTryCount(0);
        return;
    }
    svctest::PauseRecorder pauses;
    svctest::setPanelPipe(svctest::unusedPipeName());
    osError([] { vpipechannel::client(registry::configKey, L"kvzpipe", true); });
    EXPECT_EQ(pauses.pauses(), std::vector<DWORD>(3, 500));
    auto channel = panelChannel();
    osError([&] { askString(channel, L"name"); });
    EXPECT_EQ(pauses.pauses(), std::vector<DWORD>(9, 500));
}

// ---- the server's identity ----

TEST(PipeServer, TrustedOnlyAsTheSystemOrTheClientsOwnAccount)
{
    using vpipechannel::PipeAccount;
    struct Case {
        PipeAccount server;
        PipeAccount client;
        bool trusted;
    };
    const Case cases[] = {
        {{true, L"S-1-5-18"}, {false, L"S-1-5-21-7-1001"}, true},
        {{true, L"0"}, {false, L"1000"}, true},
        {{false, L"S-1-5-21-7-1001"}, {false, L"S-1-5-21-7-1001"}, true},
        {{false, L"1000"}, {false, L"1000"}, true},
        {{false, L"1001"}, {false, L"1000"}, false},
        {{false, L"S-1-5-21-7-1002"}, {true, L"S-1-5-18"}, false},
        {{false, L""}, {false, L""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vpipechannel::trustedPipeServer(c.server, c.client), c.trusted)
            << std::string(c.server.id.begin(), c.server.id.end()) << " serving "
            << std::string(c.client.id.begin(), c.client.id.end());
}

TEST(PipeServer, TheStubIsIdentifiedAndAccepted)
{
    PanelStub stub("");
    const std::wstring name = stub.pipeName();
    const UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE);
    ULONG processId = 0;
    EXPECT_TRUE(GetNamedPipeServerProcessId(pipe.get(), &processId));
    EXPECT_EQ(processId, stub.processId());
    const vpipechannel::PipeAccount server = vpipechannel::pipeServerAccount(pipe.get(), name, processId);
    EXPECT_EQ(server.id, vpipechannel::currentAccount().id);
    EXPECT_NO_THROW(vpipechannel::checkPipeServer(pipe.get(), name));
}

}  // namespace
