// The panel-service stand-in itself: an integer reply carries any DWORD, and a rule it cannot read
// ends it at its start with its own exit code, on both builds alike.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "panel_stub.h"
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

}  // namespace
