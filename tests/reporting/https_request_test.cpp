// The report document posted over HTTPS to the receiver of tools/, with the test authority trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <cpprest/json.h>

#include "core/exception.h"
#include "core/win32_error.h"
#include "https_receiver.h"
#include "reporting/report_text.h"
#include "reporting/system_helper.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/ports.h"

namespace {

using reporttest::HttpsReceiver;
using ReportUpdate::fromStringT;
using ReportUpdate::toStringT;

web::json::value sampleDocument()
{
    web::json::value document = web::json::value::object(false);
    document[toStringT(L"guid")] = web::json::value::string(toStringT(L"6a1f0c2e-admin"));
    document[toStringT(L"rc")] = web::json::value::number(int64_t(0));
    document[toStringT(L"version_to")] = web::json::value::string(toStringT(L"18.0.61 \u00fc"));
    return document;
}

// Converts the wide text to bytes, so size() is the length on the wire: 58 for the sample
// document, which has 57 characters.
std::string utf8(const web::json::value& document) { return cstr(fromStringT(document.serialize()), CP_UTF8); }

web::uri uri(const std::string& text) { return web::uri(toStringT(wstr(text, CP_UTF8))); }

// Lets the exception of a failed request through. Tests that expect a reply call it directly;
// those that expect a failure go through failureOf.
std::wstring post(const std::string& base, const std::string& path, const std::wstring& forwardedFor,
                  const web::json::value& document = sampleDocument())
{
    return ReportUpdate::SystemHelper().sendRequest(uri(base), uri(path), forwardedFor, document);
}

// The failure's whole text, or empty when the call succeeded.
std::wstring failureOf(const std::string& base, const std::string& path, const std::wstring& forwardedFor)
{
    // Only vexception counts as a reported failure; an exception of another type passes through
    // and fails the test.
    try {
        post(base, path, forwardedFor);
    } catch (const vexception& error) {
        return error.toString();
    }
    return {};
}

TEST(HttpsRequest, PostsTheDocumentAsJsonWithItsHeaders)
{
    HttpsReceiver receiver({200, "{\"stored\":true}", "application/json"});
    EXPECT_EQ(post(receiver.url(), "report/v1/clone/ok", L"203.0.113.9"), L"{\"stored\":true}");

    const auto requests = receiver.requests();
    // Has to be an ASSERT: requests[0] below must not be read from an empty list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/report/v1/clone/ok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // header() returns an optional, so a missing header fails the comparison instead of throwing.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(utf8(sampleDocument()).size()));
    EXPECT_EQ(request.header("X-Forwarded-For"), "203.0.113.9");
    // Compact, UTF-8, members in key order.
    EXPECT_EQ(request.body, "{\"guid\":\"6a1f0c2e-admin\",\"rc\":0,\"version_to\":\"18.0.61 \xC3\xBC\"}");
}

// The base address's own path is kept in front of the report path, and the two are joined by one
// slash whether or not the base ends in one. An empty sender address must leave the header out
// altogether: nullopt is expected, not an empty value.
TEST(HttpsRequest, TargetAndForwardedForHeader)
{
    struct Case {
        std::string basePath;
        std::wstring forwardedFor;
        std::string target;
        std::optional<std::string> header;
    } cases[] = {
        {"", L"", "/report/v1/clone/error", std::nullopt},
        {"", L"2001:db8::7", "/report/v1/clone/error", "2001:db8::7"},
        {"/usage", L"10.70.3.4", "/usage/report/v1/clone/error", "10.70.3.4"},
        {"/usage/", L"", "/usage/report/v1/clone/error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.basePath + " " + cstr(c.forwardedFor, CP_UTF8));
        // A new receiver for each case starts with an empty folder, so exactly one request is
        // expected each time.
        HttpsReceiver receiver;
        post(receiver.url() + c.basePath, "report/v1/clone/error", c.forwardedFor);
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].header("X-Forwarded-For"), c.header);
    }
}

// The third case shows that the content type does not decide the decoding: the bytes E2 9C 93
// become U+2713 even under application/octet-stream.
TEST(HttpsRequest, ReplyBodyIsReadAsUtf8Text)
{
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::wstring reply;
    } cases[] = {
        {200, "", "text/plain", L""},
        {204, "", "text/plain", L""},
        {200, "accepted \xE2\x9C\x93", "application/octet-stream", L"accepted \u2713"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpsReceiver receiver({c.status, c.body, c.contentType});
        EXPECT_EQ(post(receiver.url(), "report/v1/clone/ok", L""), c.reply);
    }
}

// Only a 2xx status is a report received. A redirection to plain HTTP is not followed: the report
// would go out unencrypted.
TEST(HttpsRequest, StatusOutsideTwoHundredsFails)
{
    // The target of the 301 case's Location. It outlives the loop, so its empty request list at
    // the end covers each case.
    HttpsReceiver plain({200, "must not be reached", "text/plain", false, HttpsReceiver::Identity::Plain});
    struct Case {
        int status;
        std::string location;
        std::wstring text;         // empty: the HTTP client's own failure
        std::wstring winHttpText;  // WinHTTP refuses the redirection itself
    } cases[] = {
        {304, "", L"HTTP status 304: ", L""},
        {301, plain.url() + "/report/v1/clone/ok",
         L"HTTP status 301 (Location: " + wstr(plain.url(), CP_UTF8) + L"/report/v1/clone/ok): moved",
         L"(Error code 12156) at WinHttpReceiveResponse"},
        {302, "", L"", L""},
        {404, "", L"HTTP status 404: moved", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A 304 reply carries no body in HTTP, so only the other cases send "moved".
        HttpsReceiver receiver({c.status, c.status == 304 ? "" : "moved", "text/plain", false,
                                HttpsReceiver::Identity::Localhost, c.location});
        const std::wstring text = failureOf(receiver.url(), "report/v1/clone/ok", L"");
        ASSERT_FALSE(text.empty());
        // Searching for an empty string succeeds at position 0, so the 302 case, which has no
        // expected text, accepts whatever failure text there is; the ASSERT above makes sure there
        // is one. For the same reason winHttpText is tried only when it is not empty, or it would
        // match in each case.
        EXPECT_TRUE(text.find(c.text) != std::wstring::npos ||
                    (!c.winHttpText.empty() && text.find(c.winHttpText) != std::wstring::npos))
            << cstr(text, CP_UTF8);
        // Exactly one: the request arrived and was neither repeated nor sent again to this
        // receiver.
        EXPECT_EQ(receiver.requests().size(), 1u);
    }
    EXPECT_TRUE(plain.requests().empty());
}

// The reply is read up to 64 KiB; past that the transfer stops and the report has failed, however
// long or endless the body is.
TEST(HttpsRequest, ReplyPastTheBoundFails)
{
    HttpsReceiver::Options whole;
    // Exactly at the bound, 65536 bytes, the reply is still accepted whole; the first refused size
    // is 65537, tested below.
    whole.bodyBytes = 64 * 1024;
    HttpsReceiver receiver(whole);
    EXPECT_EQ(post(receiver.url(), "report/v1/clone/ok", L"").size(), 64u * 1024);

    HttpsReceiver::Options longer;
    longer.bodyBytes = 64 * 1024 + 1;
    HttpsReceiver::Options huge;
    huge.bodyBytes = size_t{1} << 30;
    HttpsReceiver::Options endless;
    // bodyBytes stays 0 here. A chunked reply announces no total length, so the bound can only be
    // noticed while reading.
    endless.endless = true;
    for (const HttpsReceiver::Options& options : {longer, huge, endless}) {
        SCOPED_TRACE(std::to_string(options.bodyBytes) + (options.endless ? " endless" : ""));
        HttpsReceiver big(options);
        const std::wstring text = failureOf(big.url(), "report/v1/clone/ok", L"");
        EXPECT_NE(text.find(L"The report service's reply is larger than 65536 bytes"), std::wstring::npos)
            << cstr(text, CP_UTF8);
    }
}

// WinHTTP's codes have their own texts, on both builds; the neighbours outside its range do not.
TEST(HttpsRequest, WinHttpCodesHaveTheirTexts)
{
    // Both ends of the range count as WinHTTP codes: 12000 and 12999 are in, 11999 and 13000 are
    // out.
    EXPECT_TRUE(isWinHttpError(12000));
    EXPECT_TRUE(isWinHttpError(12999));
    EXPECT_FALSE(isWinHttpError(11999));
    EXPECT_FALSE(isWinHttpError(13000));
    // Skipped only here, so the range checks above still run under Wine.
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine's winhttp.dll has no message table: FormatMessageW answers error 1813 for its codes";
    for (DWORD code : {12002u, 12029u, 12175u}) {
        SCOPED_TRACE(code);
        const std::wstring text = win32ErrorText(code, nullptr);
        EXPECT_EQ(text.find(L"Unknown error"), std::wstring::npos) << cstr(text, CP_UTF8);
    }
}

// A refused connection says why in words: under WinHTTP its code's own text.
TEST(HttpsRequest, RefusedPortFailsWithATextThatSaysWhy)
{
    const std::string base = "https://127.0.0.1:" + std::to_string(testsupport::refusedPort());
    const std::wstring text = failureOf(base, "report/v1/clone/ok", L"");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(L"Unable to get an error message"), std::wstring::npos) << cstr(text, CP_UTF8);
    // The closing bracket is left out of the search because the message prints the base address
    // with a slash after it, followed by the other arguments.
    EXPECT_NE(text.find(L"sendRequest(" + wstr(base, CP_UTF8)), std::wstring::npos) << cstr(text, CP_UTF8);
    // The number 12029 is in the text when WinHTTP made the request; with another HTTP client this
    // check does not apply.
    if (text.find(L"12029") != std::wstring::npos) {
        EXPECT_NE(text.find(win32ErrorText(12029, L"WinHttpSendRequest")), std::wstring::npos) << cstr(text, CP_UTF8);
    }
}

TEST(HttpsRequest, SystemProxyIsNotUsed)
{
    HttpsReceiver receiver({200, "direct"});
    // A proxy that does not exist: a client that used it could not reach the receiver.
    testsupport::setVariable("https_proxy", "http://127.0.0.1:9");
    // The variables are set after the receiver has started, so its process does not inherit them;
    // they concern only the client in this process.
    testsupport::setVariable("http_proxy", "http://127.0.0.1:9");
    testsupport::setVariable("all_proxy", "http://127.0.0.1:9");
    // The reply is kept and compared only after the three variables have been reset.
    const std::wstring reply = post(receiver.url(), "report/v1/clone/ok", L"");
    testsupport::setVariable("https_proxy", nullptr);
    testsupport::setVariable("http_proxy", nullptr);
    testsupport::setVariable("all_proxy", nullptr);
    EXPECT_EQ(reply, L"direct");
}

// An http address is accepted when it is the configured base; what StatusOutsideTwoHundredsFails
// rules out is being redirected to one.
TEST(HttpsRequest, PlainHttpAddressIsPostedWithoutTls)
{
    HttpsReceiver receiver({200, "plain", "text/plain", false, HttpsReceiver::Identity::Plain});
    EXPECT_EQ(post(receiver.url(), "report/v1/clone/ok", L""), L"plain");
    EXPECT_EQ(receiver.requests().size(), 1u);
}

// The step message names the address and path; the sender address and the document stay out of
// the logs, named only by their presence and size.
TEST(HttpsRequest, ErrorStatusFailsWithStatusAndReply)
{
    HttpsReceiver receiver({500, "database is down"});
    const std::wstring text = failureOf(receiver.url(), "report/v1/clone/ok", L"203.0.113.9");
    EXPECT_NE(text.find(L"HTTP status 500: database is down"), std::wstring::npos) << cstr(text, CP_UTF8);
    // The slash after url() is the empty path as the address is printed. With the sample document
    // the last argument reads "<JSON document of 58 bytes>".
    const std::wstring step =
        wstr("sendRequest(" + receiver.url() + "/, report/v1/clone/ok, <sender address>, <JSON document of " +
                 std::to_string(utf8(sampleDocument()).size()) + " bytes>)",
             CP_UTF8);
    EXPECT_NE(text.find(step), std::wstring::npos) << cstr(text, CP_UTF8);
    EXPECT_EQ(text.find(L"203.0.113.9"), std::wstring::npos);
    // This is the start of the sample's guid, so finding it would mean that the document's content
    // had reached the message.
    EXPECT_EQ(text.find(L"6a1f0c2e"), std::wstring::npos);
    // The 500 reply must not lead to a second post of the same report.
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(HttpsRequest, CertificateThatDoesNotValidateSendsNothing)
{
    // The two certificates fail for different reasons: Untrusted has the right name but an unknown
    // issuer, OtherHost has a trusted issuer but the wrong name. Testing just one would leave the
    // other check uncovered.
    for (auto identity : {HttpsReceiver::Identity::Untrusted, HttpsReceiver::Identity::OtherHost}) {
        SCOPED_TRACE(static_cast<int>(identity));
        HttpsReceiver receiver({200, "must not be reached", "text/plain", false, identity});
        const std::wstring text = failureOf(receiver.url(), "report/v1/clone/ok", L"203.0.113.9");
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.find(L"ReportUpdate::SystemHelper::sendRequest"), std::wstring::npos);
        EXPECT_EQ(text.find(L"6a1f0c2e"), std::wstring::npos);
        // The receiver stores a request only if one gets through, so an empty list shows that the
        // handshake failed before the document or the sender address was sent.
        EXPECT_TRUE(receiver.requests().empty());
    }
}

TEST(HttpsRequest, AddressOfAnotherSchemeOrWithoutHostFails)
{
    HttpsReceiver receiver;
    // The ftp address carries the real receiver's port, so a client that ignored the scheme would
    // reach it and show up in requests(). The explicit std::string gives both elements one type,
    // without which the list's type could not be deduced.
    for (const std::string& base : {"ftp://localhost:" + std::to_string(receiver.port()), std::string("https://")}) {
        SCOPED_TRACE(base);
        EXPECT_FALSE(failureOf(base, "report/v1/clone/ok", L"").empty());
    }
    EXPECT_TRUE(receiver.requests().empty());
}

TEST(HttpsRequest, ReplyThatIsNotUtf8Fails)
{
    // C3 opens a two-byte sequence and needs a byte from 80 to BF after it; 28 is a plain "(". The
    // call must fail although the status is 200.
    HttpsReceiver receiver({200, "bad \xC3\x28 text"});
    EXPECT_FALSE(failureOf(receiver.url(), "report/v1/clone/ok", L"").empty());
}

TEST(HttpsRequest, ReceiverThatNeverAnswersFailsAfterTheTimeOut)
{
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine's WinHTTP never ends a request whose server accepts it and does not answer";
    // The last value sets silent: the request is accepted but gets no reply.
    HttpsReceiver receiver({200, "", "text/plain", true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(failureOf(receiver.url(), "report/v1/clone/ok", L"").empty());
    // Only a lower bound: it tells a real wait from an immediate failure such as a refused
    // connection, without fixing the exact time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // The request did arrive, and running out of time did not make the client send it again.
    EXPECT_EQ(receiver.requests().size(), 1u);
}

}  // namespace
