/*
 * Runs the TorvelSrvClient instance against PanelStub, which answers calls from a script with one
 * line per expected method, arguments and reply, and records the requests it gets. The tests
 * compare those requests byte for byte, check how good and bad replies come back to the caller,
 * and cover the wait for a service that is not there yet. The last one starts the command line
 * client as a program of its own and looks at its exit code. A stub has to exist before the call
 * it answers.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/win32_error.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "svcclient/srv_client.h"

namespace {

using svctest::PanelStub;

// An ASCII text as the UTF-16LE hexadecimal the stub records.
std::string utf16Hex(const std::string& text)
{
    // Each character becomes its two digits and a zero high byte, so 'p' gives 7000. This holds
    // for ASCII only. The loop variable is unsigned so that the shift cannot give a negative
    // index.
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
        hex += "00";
    }
    return hex;
}

TorvelSrvClient& service() { return TorvelSrvClient::getInstance(); }

TEST(TorvelSrvClient, RequestsGoOutByteForByte)
{
    PanelStub stub(
        "getString PRODUCT_ROOT_D * text:C:\\Panel\n"
        "getPassword mysql_kvz_root_pwd * text:secret\n"
        "componentInfo php:2 * text:C:\\Panel\\php\n"
        "getVirtualization - * int:2\n"
        "recreateLockManagerMutex - * hex:\n");
    struct Case {
        std::function<void()> call;
        const char* method;
        // The payload size as four little-endian bytes. For getString it is 0x35 = 53: 4 + 16 for
        // the block that opens each request and differs by method, 4 for the string's length, 1
        // for its tag and 2 * 14 for the characters.
        std::string length;
        std::string payload;
    };
    // getMySQLRootPassword has no method of its own on the wire: it goes out as getPassword with a
    // fixed name. The number given to componentInfo follows the string as a block of its own, with
    // length 4. Calls without arguments send the opening block alone, 0x14 = 20 bytes.
    const Case cases[] = {
        {[] { service().getString(L"PRODUCT_ROOT_D"); }, "getString", "35000000",
         "10000000"
         "3CBC3EADB9E6CF4FABB9ED1B3D524F22"
         "1D000000"
         "02"
         "500052004F0044005500430054005F0052004F004F0054005F004400"},
        {[] { service().getMySQLRootPassword(); }, "getPassword", "3D000000",
         "10000000"
         "07A6A150B950B34D92ECB940EB87F8FF"
         "25000000"
         "02" +
             utf16Hex("mysql_kvz_root_pwd")},
        {[] { service().componentInfo(L"php", 2); }, "componentInfo", "27000000",
         "10000000"
         "AA583B94DE49A547AA590E010A48C341"
         "07000000"
         "02" +
             utf16Hex("php") +
             "04000000"
             "02000000"},
        {[] { service().getVirtualization(); }, "getVirtualization", "14000000",
         "10000000"
         "129CA36FBC43D3635468E35D239A0E83"},
        {[] { service().recreateLockManagerMutex(); }, "recreateLockManagerMutex", "14000000",
         "10000000"
         "DCEA08BC3BA6714C91204D04D787F933"},
    };
    // The calls run in table order, because the recorded requests are matched to the cases by
    // index.
    for (const Case& c : cases)
        EXPECT_NO_THROW(c.call()) << c.method;
    const auto requests = stub.requests();
    // Guards the indexing below, and shows that each call sends exactly one request.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, cases[i].method);
        EXPECT_EQ(requests[i].lengthHex, cases[i].length) << cases[i].method;
        EXPECT_EQ(requests[i].payloadHex, cases[i].payload) << cases[i].method;
    }
    // The 53 bytes of the getString example.
    EXPECT_EQ(requests[0].payloadHex.size(), 2u * 53);
}

TEST(TorvelSrvClient, RepliesAreTakenApart)
{
    PanelStub stub(
        "getString narrow * narrow:C:\\Panel\n"
        "getString wide * text:C:\\Panel\n"
        "componentInfo unknown:2 * text:\n"
        "getVirtualization - 1 int:2\n"
        "recreateLockManagerMutex - 1 hex:\n"
        "recreateLockManagerMutex - 1 text:done\n");
    EXPECT_EQ(service().getString(L"narrow"), L"C:\\Panel");
    EXPECT_EQ(service().getString(L"wide"), L"C:\\Panel");
    // An empty text is a valid answer and comes back as an empty string, not as an exception.
    EXPECT_EQ(service().componentInfo(L"unknown", 2), L"");
    EXPECT_EQ(service().getVirtualization(), 2);
    // The reply to this method carries no result: an empty one and one with a text are both
    // accepted.
    EXPECT_NO_THROW(service().recreateLockManagerMutex());
    EXPECT_NO_THROW(service().recreateLockManagerMutex());
}

TEST(TorvelSrvClient, BadRepliesFailWithTheStepMessage)
{
    // One reply for each kind of failure: an error the service reports, a block of 8 bytes where
    // an integer needs 4, no data at all, and a string block with the unknown tag 07.
    PanelStub stub(
        "getPassword TORVEL_DATABASE_PASSWORD * error:access denied\n"
        "getVirtualization - * hex:08000000 0102030405060708\n"
        "getString empty * hex:\n"
        "componentInfo php:1 * hex:01000000 07\n");
    struct Case {
        std::function<void()> call;
        std::wstring message;
        std::wstring step;
        const char* function;
        // Part of the printed trace, so it has to match the number the client records for that
        // step.
        int line;
    };
    // componentVersion reaches the service as componentInfo with the number 1, hence php:1 in the
    // script and componentInfo in the expected step.
    const Case cases[] = {
        {[] { service().getPassword(L"TORVEL_DATABASE_PASSWORD"); }, L"access denied",
         L"Unable to call getPassword('TORVEL_DATABASE_PASSWORD')", "TorvelSrvClient::getPassword", 238},
        {[] { service().getVirtualization(); }, L"Invalid size of block", L"Unable to call getVirtualization()",
         "TorvelSrvClient::getVirtualization", 672},
        {[] { service().getString(L"empty"); }, L"Unexpected end of data when read from serializer.",
         L"Unable to call getString(empty)", "TorvelSrvClient::getString", 272},
        {[] { componentVersion(L"php"); }, L"Unsupported char size when read C-string from serializer.",
         L"Unable to call componentInfo(php)", "TorvelSrvClient::componentInfo", 601},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const auto e = testsupport::thrown<vexception>(c.call);
        // Ends the test here if nothing was thrown, since the checks below dereference the result.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, c.message);
        ASSERT_FALSE(e->trace.empty());
        EXPECT_EQ(e->trace.back().context, c.step);
        EXPECT_EQ(e->trace.back().function, c.function);
        // The whole text as the logs print it: the reply's fault carries no record of its own.
        EXPECT_EQ(e->toString(), c.message + L"\n   at " + c.step + L"(" + wstr(c.function, CP_ACP) + L" line " +
                                     std::to_wstring(c.line) + L")");
    }
    // Failures the service reports, or that lie in the reply, are never asked again.
    EXPECT_EQ(stub.requests().size(), std::size(cases));
}

TEST(TorvelSrvClient, FirstInstanceWaitsForTheService)
{
    // The first getInstance() can happen only once in a process, and other tests here may already
    // have made it. The steps below therefore run only where the helper returns false.
    if (svctest::ranInFreshProcess())
        return;
    svctest::PauseRecorder pauses;
    // No server listens on this name, so opening it fails with ERROR_FILE_NOT_FOUND.
    svctest::setPanelPipe(svctest::unusedPipeName());
    if (const auto e = testsupport::thrown<vosexception>([&] { TorvelSrvClient::getInstance(); })) {
        EXPECT_EQ(e->code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        ASSERT_FALSE(e->trace.empty());
        EXPECT_EQ(e->trace.back().context, L"Unable to call getInstance()");
    }
    // Ten pauses of 500 ms, 5 seconds in all, before the client gives up.
    EXPECT_EQ(pauses.pauses(), std::vector<DWORD>(10, 500));

    // The failed first attempt must not stick: once a server is there, the next call gets its
    // answer.
    PanelStub stub("componentInfo php:1 * text:8.2.1\n");
    EXPECT_EQ(componentVersion(L"php"), L"8.2.1");
}

TEST(PanelClientTool, AnswersOrFailsWithAnExitCode)
{
    PanelStub stub(
        "getString PRODUCT_ROOT_D * text:C:\\Panel\n"
        "getPassword unknown * error:no such password\n");
    // The exit code is 0 for an answer, 1 when the service reports an error and 2 for arguments
    // that do not fit the method.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    };
    const Case cases[] = {
        {{"getString", "PRODUCT_ROOT_D"}, 0},
        {{"getPassword", "unknown"}, 1},
        {{"getVirtualization", "extra"}, 2},
    };
    for (const Case& c : cases) {
        auto tool = testsupport::startProgram(PANEL_CLIENT_PATH, c.arguments);
        ASSERT_NE(tool.process, 0);
        EXPECT_EQ(testsupport::waitProgram(tool), c.exitCode) << c.arguments[0];
    }
    // Three runs but two requests: the surplus argument is refused before anything is sent.
    EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
