// Whole reports: facts from the private database and the panel-service stand-in, the start flag
// on disk, and the document as the HTTPS receiver saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <cpprest/json.h>

#include "core/log_manager.h"
#include "core/strings.h"
#include "core/unique_resource.h"
#include "https_receiver.h"
#include "planted_link.h"
#include "report_fixture.h"
#include "reporting/adapter.h"
#include "reporting/ip_address.h"
#include "reporting/report_text.h"
#include "support/recording_tracer.h"
#include "support/span_tags.h"

namespace {

using reporttest::HttpsReceiver;
using reporttest::linesAt;
using ReportUpdate::Adapter;
using ReportUpdate::toStringT;

// Makes wide text printable in test messages, which are narrow.
std::string narrow(const std::wstring& text) { return cstr(text, CP_UTF8); }

// Moves the flag's last-write time to the given number of milliseconds before now.
void ageFlag(const std::wstring& path, int64_t milliseconds)
{
    // File times count units of 100 nanoseconds, 10000 to the millisecond, so an age of 59000
    // milliseconds takes 590000000 off the current time. The two 32-bit halves are joined for the
    // subtraction, because a borrow may reach the upper one, and split again afterwards.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - milliseconds * 10000;
    const FILETIME then{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // OPEN_EXISTING makes a missing flag an error instead of creating one, and the right to write
    // attributes is all that setting a time needs.
    const UniqueHandle file(
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    // The two null pointers leave the creation and last-access times as they are.
    EXPECT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &then));
}

// "2026-12-17T08:44:01Z", with ".1234567" before the Z only when there is a fraction, its trailing zeros cut.
bool isIsoTimestamp(const std::string& text)
{
    // In the shape, d stands for a digit and everything else for itself. The shape has 19
    // characters, so the shortest text accepted is 20 long, with the Z.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size() + 1 || text.back() != 'Z')
        return false;
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    // What lies between the seconds and the Z. It is empty for a whole second and at most eight
    // characters otherwise: the point and seven digits, the resolution of a file time.
    const std::string fraction = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (fraction.empty())
        return true;
    // Thus .5 passes, while a lone point, .50 and .0 fail. The search starts at 1 to step over the
    // point, so a second point is refused as well.
    return fraction[0] == '.' && fraction.size() >= 2 && fraction.size() <= 8 && fraction.back() != '0' &&
           fraction.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The library's text is wide on Windows and UTF-8 elsewhere; the tests work in UTF-8.
web::json::value parse(const std::string& body)
{
    return web::json::value::parse(utility::conversions::to_string_t(body));
}

// A missing key or a value that is not a string throws, which fails the calling test instead of
// comparing against an empty text.
std::string member(const web::json::value& object, const char* key)
{
    return utility::conversions::to_utf8string(object.at(utility::conversions::to_string_t(key)).as_string());
}

// A report run with the panel's facts in place: administrator, address table, version, virtualization.
class AdapterReport : public reporttest::PanelDatabaseTest {
protected:
    void SetUp() override
    {
        PanelDatabaseTest::SetUp();
        fill("clients", "`type`, `guid`", "('admin', '8f14e45f-admin')");
        fill("IP_Addresses", "`ip_address`, `public_ip_address`, `status`",
             "('192.168.1.5', '203.0.113.9', '0'), ('10.70.3.4', NULL, '1')");
        flag = dir.winPath() + L"\\torvel-report-cloning.flag";
    }

    // Looks at the same file as the flag member, but through the directory's native path and the
    // standard library, independently of the code under test.
    bool flagExists() const { return std::filesystem::exists(dir.path() + "/torvel-report-cloning.flag"); }
    // Gives the first matching line, or an empty string when there is none, so a test can check
    // both presence and absence with one comparison.
    std::wstring infoStartingWith(const std::wstring& prefix) const
    {
        for (const auto& line : linesAt(logs, LogManager::Info))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        return {};
    }

    // Must be declared before the adapter, which is initialized from it; members are initialized
    // in the order of declaration.
    std::shared_ptr<ReportUpdate::SystemHelper> helper = std::make_shared<ReportUpdate::SystemHelper>();
    Adapter adapter{helper};
    testsupport::TempDir dir;
    std::wstring flag;
};

// The usual panel answers: a version for version_to, and virtualization code 5, which appears in
// the report as kvm.
const char* const kPanelAnswers = "componentInfo kvz:1 * text:18.0.61\ngetVirtualization - * int:5\n";

TEST_F(AdapterReport, CloningReportArrivesFieldByField)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    HttpsReceiver receiver({200, "{\"id\":42}", "application/json"});
    // The override replaces the base address only; the adapter still appends the path with the
    // action and the result.
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));

    adapter.createStartFlag(flag);
    // The length in the report is measured from the flag's last-write time, so moving that back
    // stands in for a run of 59 seconds.
    ageFlag(flag, 59000);
    // The empty arguments leave the adapter to look up the system's name, version and architecture
    // and the panel's version by itself.
    adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");

    const auto requests = receiver.requests();
    // Stops here on any other count, since the first element is used right below.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/report/v1/clone/ok");
    EXPECT_EQ(request.header("X-Forwarded-For"), "203.0.113.9");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const web::json::value body = parse(request.body);
    EXPECT_EQ(member(body, "guid"), "8f14e45f-admin");
    // Asked from a separate helper, because name and version depend on the machine the tests run
    // on.
    const auto os = ReportUpdate::SystemHelper().getOsVersionInfo();
    EXPECT_EQ(member(body.at(U("os")), "name"), narrow(os.name));
    EXPECT_EQ(member(body.at(U("os")), "version"), narrow(os.version));
    EXPECT_EQ(member(body.at(U("os")), "arch"), "x86_64");
    EXPECT_EQ(body.at(U("os")).size(), 3u);
    EXPECT_EQ(member(body.at(U("virtualization")), "vm"), "kvm");
    EXPECT_EQ(member(body, "version_to"), "18.0.61");
    // The two versions differ when not given: version_to falls back to the panel's current
    // version, but there is no source for the earlier one, so its member is left out.
    EXPECT_FALSE(body.has_field(U("version_from")));
    EXPECT_TRUE(isIsoTimestamp(member(body, "timestamp"))) << member(body, "timestamp");
    // Whole seconds since the flag was touched, however long building the report took here.
    EXPECT_GE(body.at(U("length")).as_number().to_int64(), 59);
    // The upper limit leaves two seconds for collecting the facts between setting the flag's time
    // and taking the length.
    EXPECT_LE(body.at(U("length")).as_number().to_int64(), 61);
    EXPECT_EQ(body.at(U("rc")).as_number().to_int64(), 0);
    // The seven members are guid, length, os, rc, timestamp, version_to and virtualization; an
    // extra one would change what the service receives.
    EXPECT_EQ(body.size(), 7u);
    // Members in key order.
    const std::vector<size_t> positions = {request.body.find("\"guid\""),
                                           request.body.find("\"length\""),
                                           request.body.find("\"os\""),
                                           request.body.find("\"rc\""),
                                           request.body.find("\"timestamp\""),
                                           request.body.find("\"version_to\""),
                                           request.body.find("\"virtualization\"")};
    // The names are searched with their quotes, so that rc is not found inside arch. A missing
    // name would give npos and sort last unnoticed, but the checks above have already read each of
    // the seven.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << request.body;

    EXPECT_EQ(infoStartingWith(L"Reported successfully"),
              L"Reported successfully. Server replied with the following details:\n{\"id\":42}");
    // The flag belongs to one run; if it stayed, a later report would measure its length from this
    // run's start.
    EXPECT_FALSE(flagExists());
}

TEST_F(AdapterReport, ResultCodeChoosesOkOrError)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    HttpsReceiver receiver;
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
    // Zero is the one code that counts as success here; a negative code goes to the error address
    // just like a positive one, and is sent unchanged.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "/report/v1/clone/ok"}, {12, "/report/v1/clone/error"}, {-1, "/report/v1/clone/error"}};
    for (const auto& [code, target] : cases) {
        SCOPED_TRACE(code);
        // The previous pass removed the flag, and without one sendReport would send nothing.
        adapter.createStartFlag(flag);
        adapter.sendReport(L"clone", code, flag, L"Windows-server", L"10.0.17763", L"", L"17.9", L"18.0");
        // Takes a copy of the newest request, since the receiver keeps those of the earlier passes
        // too.
        const auto request = receiver.requests().back();
        EXPECT_EQ(request.target, target);
        const auto body = parse(request.body);
        EXPECT_EQ(body.at(U("rc")).as_number().to_int64(), code);
        EXPECT_EQ(member(body, "version_from"), "17.9");
        // A version given by the caller wins over the 18.0.61 that the panel would answer.
        EXPECT_EQ(member(body, "version_to"), "18.0");
        // The architecture given empty is the machine's.
        EXPECT_EQ(member(body.at(U("os")), "name"), "Windows-server");
        EXPECT_EQ(member(body.at(U("os")), "arch"), "x86_64");
    }
}

TEST_F(AdapterReport, EmptyOverrideSkipsThePostAndRemovesTheFlag)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    // Set but empty switches the POST off. Removing the variable would instead let the sender's
    // address choose a real endpoint.
    environment.set(L"TORVEL_REPORT_UPDATE_URL", L"");
    adapter.createStartFlag(flag);
    adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
    EXPECT_EQ(infoStartingWith(L"Skipping POST"), L"Skipping POST as it is disabled");
    EXPECT_TRUE(infoStartingWith(L"Reported successfully").empty());
    // Skipping the POST still ends the run, so the flag has to go as it does after a report that
    // was sent.
    EXPECT_FALSE(flagExists());
}

TEST_F(AdapterReport, MissingFlagSendsNothing)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    HttpsReceiver receiver;
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
    // No flag means there is nothing to report, which is the ordinary case and therefore not an
    // error for the caller.
    EXPECT_NO_THROW(adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L""));
    EXPECT_TRUE(receiver.requests().empty());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The first 25 characters are the length of the expected text, including its trailing space.
    EXPECT_EQ(lines[0].text.compare(0, 25, L"Cannot access start flag "), 0);
    // The panel was not asked for anything, so the flag is checked before any fact is collected.
    EXPECT_TRUE(stub.requests().empty());
}

// A link planted at the flag's name is refused; its target's time is no duration of this run.
TEST_F(AdapterReport, RefusedFlagSendsNothing)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    HttpsReceiver receiver;
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
    testsupport::TempDir outside;
    const std::string target = outside.path() + "/old.txt";
    std::ofstream(target) << "kept";
    // A year back, so that following the link would show up clearly, either as a huge duration or
    // as a changed time.
    const auto targetTime = std::filesystem::last_write_time(target) - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(target, targetTime);
    if (const auto why = reporttest::plantLink(dir.path() + "/torvel-report-cloning.flag", target, false))
        GTEST_SKIP() << "the platform cannot make the link: " << *why;
    // This call reports on the link itself and not on its target, so the attribute tells whether
    // Windows sees a link here at all.
    const DWORD attributes = GetFileAttributesW(flag.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "the platform's own calls do not see the link it made as a reparse point (Wine makes a "
                        "Unix link that it follows)";

    // Creating the flag has to fail loudly, whereas the later report only logs that the flag is
    // not its own and returns.
    EXPECT_THROW(adapter.createStartFlag(flag), vexception);
    EXPECT_NO_THROW(adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L""));
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_EQ(infoStartingWith(L"The start flag "),
              L"The start flag " + flag + L" was not made by this run, report will be skipped");
    // An unchanged time shows that neither call wrote through the link to the file outside the
    // directory.
    EXPECT_EQ(std::filesystem::last_write_time(target), targetTime);
}

// A failed report leaves sendReport as an error for the run command to log; never as success.
TEST_F(AdapterReport, FailedPostIsAnErrorAndTheFlagStillGoes)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    // Each row holds how the receiver behaves, a text the error must contain, and how many
    // requests get through. The two rows with a wrong server identity expect none, because the TLS
    // handshake fails before any report data is sent. A 304 is an error like the other statuses
    // outside success, and the last row's reply of 1048576 bytes is far over the 65536 limit.
    const struct {
        HttpsReceiver::Options receiver;
        const wchar_t* text;
        size_t arrived;
    } cases[] = {
        {{500, "database is down"}, L"HTTP status 500: database is down", 1},
        {{403, "unknown server"}, L"HTTP status 403: unknown server", 1},
        {{200, "", "text/plain", false, HttpsReceiver::Identity::Untrusted}, L"", 0},
        {{200, "", "text/plain", false, HttpsReceiver::Identity::OtherHost}, L"", 0},
        {{304, ""}, L"HTTP status 304: ", 1},
        // WinHTTP refuses the redirection to plain HTTP itself, with its code 12156.
        {{301, "moved", "text/plain", false, HttpsReceiver::Identity::Localhost, "http://127.0.0.1:9/report"},
         L"HTTP status 301 (Location: http://127.0.0.1:9/report): moved|(Error code 12156)",
         1},
        {{200, "", "text/plain", false, HttpsReceiver::Identity::Localhost, "", size_t{1} << 20},
         L"reply is larger than 65536 bytes",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        HttpsReceiver receiver(c.receiver);
        environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
        // Needed in every pass, since a failed report removes its flag too.
        adapter.createStartFlag(flag);
        try {
            adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
            // Records the failure without leaving the test, so the checks below and the remaining
            // cases still run.
            ADD_FAILURE() << "reported";
        } catch (const vexception& error) {
            const std::wstring text = error.toString();
            // "A|B": either text.
            const std::wstring expected = c.text;
            // Without a bar the position is npos, so the first substr yields the whole text and
            // the second alternative is not tried.
            const size_t bar = expected.find(L'|');
            EXPECT_TRUE(text.find(expected.substr(0, bar)) != std::wstring::npos ||
                        (bar != std::wstring::npos && text.find(expected.substr(bar + 1)) != std::wstring::npos))
                << narrow(text);
            // The trace names the call with its arguments, which lets a log reader tell which
            // report failed.
            EXPECT_NE(text.find(L"sendReport(clone, 0, " + flag), std::wstring::npos) << narrow(text);
            // The administrator's identifier and the sender's address are part of the report but
            // must not end up in the error text, which gets logged.
            EXPECT_EQ(text.find(L"8f14e45f-admin"), std::wstring::npos) << narrow(text);
            EXPECT_EQ(text.find(L"203.0.113.9"), std::wstring::npos) << narrow(text);
        }
        // A count of one also shows that a refused report is not sent a second time.
        EXPECT_EQ(receiver.requests().size(), c.arrived);
        EXPECT_TRUE(infoStartingWith(L"Reported successfully").empty());
        EXPECT_FALSE(flagExists());
    }
}

// The log shows at most a few KiB of what the service answered.
TEST_F(AdapterReport, SuccessLogShowsTheReplyClipped)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    HttpsReceiver::Options answer;
    // Chosen between two limits: below the 65536 bytes at which a reply is refused, yet well above
    // what the log will show.
    answer.bodyBytes = 60000;
    HttpsReceiver receiver(answer);
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
    adapter.createStartFlag(flag);
    adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
    const std::wstring line = infoStartingWith(L"Reported successfully");
    const std::wstring head = L"Reported successfully. Server replied with the following details:\n";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << narrow(line.substr(0, 200));
    // The reply must pass through the same clipping as other logged values, so the expected text
    // is computed with that function.
    EXPECT_EQ(line.substr(head.size()), RunTime::clipForLog(std::wstring(60000, L'x')));
    // Checks the clipping function itself, which the comparison above cannot do; the extra 100
    // characters leave room for what it adds to the cut text.
    EXPECT_LT(line.size(), head.size() + RunTime::kLogValueLimit + 100);
}

TEST_F(AdapterReport, PlainHttpOverrideIsPostedWithAWarning)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) + kPanelAnswers);
    // An unencrypted address is accepted when the override names it, unlike a redirection from
    // HTTPS to HTTP, which makes the report fail.
    HttpsReceiver receiver({200, "ok", "text/plain", false, HttpsReceiver::Identity::Plain});
    environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
    adapter.createStartFlag(flag);
    adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
    EXPECT_EQ(receiver.requests().size(), 1u);
    const auto warnings = linesAt(logs, LogManager::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(L"is not HTTPS"), std::wstring::npos) << narrow(warnings[0]);
}

TEST(AdapterUrl, SenderAddressChoosesTheEndpointUnlessOverridden)
{
    reporttest::EnvironmentOverride environment;
    // Removes any value set on the machine, which would otherwise decide every case.
    environment.set(L"TORVEL_REPORT_UPDATE_URL", std::nullopt);
    Adapter adapter(std::make_shared<ReportUpdate::SystemHelper>());
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"10.70.3.4", Adapter::preproductionReportUrl},
        {L"10.69.0.1", Adapter::preproductionReportUrl},
        {L"10.700.1.1", Adapter::productionReportUrl},
        {L"110.70.1.1", Adapter::productionReportUrl},
        {L"10.7.0.1", Adapter::productionReportUrl},
        {L"2001:db8::1", Adapter::productionReportUrl},
        {L"", Adapter::productionReportUrl},
    };
    for (const auto& [sender, url] : cases) {
        SCOPED_TRACE(narrow(sender));
        EXPECT_EQ(adapter.getReportUrl(sender), url);
    }
    environment.set(L"TORVEL_REPORT_UPDATE_URL", L"https://reports.example:8443/base");
    // The same sender address chose preproduction above, so the override wins whatever the address
    // says.
    EXPECT_EQ(adapter.getReportUrl(L"10.70.3.4"), L"https://reports.example:8443/base");
}

TEST(AdapterBody, OsNeedsAllThreeAndLengthMayBeNegative)
{
    if (svctest::ranInFreshProcess())
        return;
    svctest::PanelStub stub("getVirtualization - * int:0\n");
    Adapter adapter(std::make_shared<ReportUpdate::SystemHelper>());
    // A flag from the future: the clock was set back.
    VDateTime ahead = VDateTime::utcNow();
    ahead.wYear += 1;
    // Name and version are given but the architecture is not, so the whole os member is dropped.
    // The body does not fill gaps in these values; sendReport does that before the body is built.
    const auto body = adapter.getReportBody(3, ahead, L"Windows-server", L"10.0", L"", L"", L"", L"");
    EXPECT_FALSE(body.has_field(U("os")));
    EXPECT_FALSE(body.has_field(U("guid")));
    EXPECT_FALSE(body.has_field(U("virtualization")));
    EXPECT_FALSE(body.has_field(U("version_to")));
    // A year ahead gives about -31536000 seconds. The limit of 364 days, -31449600, leaves a day
    // to spare, and the negative value is passed on rather than cut to zero.
    EXPECT_LT(body.at(U("length")).as_number().to_int64(), -364 * 24 * 3600);
    // Truncated toward zero: a flag 0.9 seconds ahead is 0 seconds old, not -1.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 9000000 units of 100 nanoseconds are 0.9 seconds.
    const uint64_t soon = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) + 9000000;
    const VDateTime nearlyNow(FILETIME{static_cast<DWORD>(soon), static_cast<DWORD>(soon >> 32)});
    // The age starts at -0.9 seconds and grows while the body is built, so the result stays 0 for
    // delays of up to 1.9 seconds. Rounding down would give -1 at the start.
    EXPECT_EQ(adapter.getReportBody(0, nearlyNow, L"", L"", L"", L"", L"", L"").at(U("length")).as_number().to_int64(),
              0);
    EXPECT_EQ(body.at(U("rc")).as_number().to_int64(), 3);
}

// A span is tagged "if_error" where its way ends as the step: a report only after its POST, a fact
// only on the way that finds none.
TEST_F(AdapterReport, SpansAreTaggedWhereTheirWayEnds)
{
    if (svctest::ranInFreshProcess())
        return;
    // The first getVirtualization call is answered with 0 and the later ones with 5, so the two
    // virtualization cases below must keep their order and come before the reports.
    svctest::PanelStub stub(std::string(reporttest::kProviderRule) +
                            "componentInfo kvz:1 * text:18.0.61\n"
                            "getVirtualization - 1 int:0\n"
                            "getVirtualization - * int:5\n");
    HttpsReceiver receiver;
    // The arguments as the trace writes them: the five empty texts leave only their commas, and a
    // last argument the calls here do not pass appears as false.
    const std::wstring sendStep = L"sendReport(clone, 0, " + flag + L", , , , , , false)";
    // Whether the machine has an address decides how the fallback ends, so the expected tag for
    // that case is worked out at run time.
    const bool machineHasAddress = !IPAddress::getAdaptersAddresses(true).empty();
    const Adapter::DatabaseHandle none;
    // The span text is the method name with its number, as the tracer records it; the tag is the
    // step expected after if_error.
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string span;
        std::wstring tag;  // empty: none
    };
    // The cases share the flag, the environment and the panel's answers, so their order matters:
    // the report without a flag has to run before any case that creates one.
    const Case cases[] = {
        {"guid without a database", [&] { adapter.getAdminGuid(none); }, "getAdminGuid 35", L"getAdminGuid()"},
        {"guid", [&] { adapter.getAdminGuid(adapter.getDatabase()); }, "getAdminGuid 35", L""},
        {"rows without a database", [&] { adapter.getIPAddresses(none); }, "getIPAddresses 42", L"getIPAddresses()"},
        {"rows", [&] { adapter.getIPAddresses(adapter.getDatabase()); }, "getIPAddresses 42", L""},
        {"sender from a row", [&] { adapter.getSenderIP(adapter.getDatabase()); }, "getSenderIP 53", L""},
        {"sender from the machine", [&] { adapter.getSenderIP(none); }, "getSenderIP 53",
         machineHasAddress ? L"" : L"getSenderIP()"},
        {"virtualization 0", [&] { adapter.getVirtualization(); }, "getVirtualization 84", L"getVirtualization()"},
        {"virtualization 5", [&] { adapter.getVirtualization(); }, "getVirtualization 84", L""},
        {"no override",
         [&] {
             // An unset variable is the way that finds nothing and gets the tag; the empty value
             // in the next case counts as found and gets none.
             environment.set(L"TORVEL_REPORT_UPDATE_URL", std::nullopt);
             adapter.getEnvReportUrl();
         },
         "getEnvReportUrl 98", L"getEnvReportUrl()"},
        {"override",
         [&] {
             environment.set(L"TORVEL_REPORT_UPDATE_URL", L"");
             adapter.getEnvReportUrl();
         },
         "getEnvReportUrl 98", L""},
        {"database", [&] { adapter.getDatabase(); }, "getDatabase 28", L""},
        {"system", [&] { adapter.getOsVersionInfo(); }, "getOsVersionInfo 70", L""},
        {"version", [&] { adapter.getTorvelVersion(); }, "getTorvelVersion 77", L""},
        {"report without a flag", [&] { adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L""); },
         "sendReport 115", L""},
        {"flag time",
         [&] {
             adapter.createStartFlag(flag);
             adapter.getFlagFileLastWriteTime(flag);
         },
         "getFlagFileLastWriteTime 114", L""},
        {"report not posted",
         [&] {
             // The report ends without a POST here, so sendReport carries no tag although it
             // succeeds and removes the flag.
             environment.set(L"TORVEL_REPORT_UPDATE_URL", L"");
             adapter.createStartFlag(flag);
             adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
         },
         "sendReport 115", L""},
        {"report posted",
         [&] {
             // The receiver's address is set only in this case, which is why a single request is
             // expected at the end.
             environment.set(L"TORVEL_REPORT_UPDATE_URL", wstr(receiver.url(), CP_UTF8));
             adapter.createStartFlag(flag);
             adapter.sendReport(L"clone", 0, flag, L"", L"", L"", L"", L"");
         },
         "sendReport 115", sendStep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tracer for each case, so that the events hold only what this action caused.
        testsupport::RecordingTracer tracer(true, BLANK_MODULE_PATH);
        try {
            c.action();
        } catch (const vexception& error) {
            ADD_FAILURE() << narrow(error.toString());
            // After an unexpected error the span check would only repeat the failure, so the next
            // case follows.
            continue;
        }
        const std::string name = "ReportUpdate::Adapter::" + c.span + " []:";
        std::vector<std::string> found;
        for (const std::string& span : testsupport::tagsBySpan(tracer.events))
            if (span.rfind(name, 0) == 0)
                found.push_back(span);
        // One report calls several adapter methods, so the span is picked out by its full name,
        // and there must be exactly one.
        ASSERT_EQ(found.size(), 1u) << testing::PrintToString(tracer.events);
        // Compares the whole text, so an untagged span must end right after its name and a tagged
        // one may carry nothing else.
        EXPECT_EQ(found[0], c.tag.empty() ? name : name + " if_error=" + narrow(c.tag));
    }
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(AdapterFlag, RemovalFailureIsLoggedAndGoesNoFurther)
{
    svctest::LogRecorder logs;
    testsupport::TempDir dir;
    // A directory with an entry in it cannot be deleted as a file.
    std::filesystem::create_directories(dir.path() + "/flag/inside");
    const std::wstring flag = dir.winPath() + L"\\flag";
    // The temporary is created and destroyed within this one statement, so both its constructor
    // and its destructor are covered. An exception leaving a destructor would normally end the
    // program, so the failed removal has to stop at the log.
    EXPECT_NO_THROW(Adapter::FlagFileRemover(flag, std::make_shared<ReportUpdate::SystemHelper>()));
    const auto errors = linesAt(logs, LogManager::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"Failed to remove start flag " + flag), std::wstring::npos) << narrow(errors[0]);
}

}  // namespace
