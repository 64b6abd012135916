// The panel-service stand-in itself: an integer reply carries any DWORD, a rule it cannot read
// ends it at its start with its own exit code, and a client that gives up ends only its own
// connection, on both builds alike.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/registry.h"
#include "panel_stub.h"
#include "svcclient/channel.h"
#include "svcclient/srv_client.h"

namespace {

TEST(PanelServiceStub, IntegerRepliesCarryEveryDwordAsItsFourBytes)
{
    struct Case {
        const char* number;
        int32_t read;
    };
    const Case cases[] = {
        {"4294967295", -1}, {"-1", -1}, {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN}, {"60000", 60000},
    };
    std::string rules;
    for (const Case& c : cases)
        rules += std::string("getVirtualization - 1 int:") + c.number + "\n";
    svctest::PanelStub stub(rules);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        int32_t read = 0;
        EXPECT_NO_THROW(read = TorvelSrvClient::getInstance().getVirtualization());
        EXPECT_EQ(read, c.read);
    }
}

TEST(PanelServiceStub, RuleItCannotReadEndsItAtItsStart)
{
    for (const char* rule : {
             "getVirtualization - * int:4294967296",
             "getVirtualization - * int:-2147483649",
             "getVirtualization - * int:5x",
             "getString name * frame:4294967296",
             "getString name * hex:0G",
             "getString name x text:value",
             "getString name * answer:value",
         }) {
        SCOPED_TRACE(rule);
        EXPECT_NONFATAL_FAILURE(svctest::PanelStub stub(std::string(rule) + "\n"),
                                "ended with exit code 2 before it listened");
    }
}

void setReplyTimeout(DWORD milliseconds)
{
    registry(HKEY_LOCAL_MACHINE, registry::configKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY, false)
        .set(L"PipeReplyTimeout", milliseconds);
}

std::wstring askString(const std::wstring& name)
{
    vpipechannel::client channel(registry::configKey, L"kvzpipe", false);
    vserializer arguments;
    arguments.writeString(name);
    return channel.queryString(TorvelSrvClient::getStringMethod, arguments);
}

// A client kept waiting that gives up closes its end of the pipe while the stand-in waits for its
// next request: that ends the one connection, with a line in the record, and the stand-in goes on
// serving the next client.
TEST(PanelServiceStub, ClientThatGivesUpEndsOnlyItsOwnConnection)
{
    svctest::PanelStub stub("getString first 1 silent\ngetString * * text:value\n");
    setReplyTimeout(100);
    EXPECT_THROW(askString(L"first"), vexception);
    setReplyTimeout(0);

    // The stand-in learns of the close in its own time.
    std::optional<int> ended;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !(ended = stub.ended()) && stub.closedByClients() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(ended) << "the stand-in ended with exit code " << *ended;
    EXPECT_EQ(stub.closedByClients(), 1);
    EXPECT_EQ(askString(L"second"), L"value");
    EXPECT_EQ(stub.connections(), 2);
    EXPECT_FALSE(stub.ended());
}

}  // namespace
