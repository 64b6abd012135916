// The one place where the system talks HTTP: the report document posted over HTTPS.
#include "reporting/system_helper.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <cpprest/http_client.h>
#include <cpprest/producerconsumerstream.h>

#include "core/operation.h"
#include "core/strings.h"
#include "core/win32_error.h"
#include "reporting/report_text.h"
#include "reporting/tls_at_exit.h"

namespace ReportUpdate {

namespace {

// At static initialisation, before anything in the process uses TLS.
[[maybe_unused]] const bool tlsKept = (keepTlsUntilProcessEnd(), true);

// Bounds a stalled exchange; the call has no other limit.
constexpr std::chrono::microseconds kRequestTimeout(10000000);

// The configuration of every call: straight to the server, its certificate checked against the
// system's trusted roots and the host name.
web::http::client::http_client_config clientConfig()
{
    web::http::client::http_client_config config;
    config.set_timeout(kRequestTimeout);
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    config.set_validate_certificates(true);
    // A redirection from HTTPS to plain HTTP would send the report unencrypted: never followed.
    config.set_https_to_http_redirects(false);
    return config;
}

// A reply to a report is a few bytes of JSON; anything past this is refused, not read.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Takes the reply body as the HTTP client receives it and fails the write that would pass the
// bound, which makes the client stop reading and fail the request. Every write comes through
// _putn: no block is handed out for the client to fill directly.
class BoundedBody : public concurrency::streams::details::basic_producer_consumer_buffer<uint8_t> {
public:
    BoundedBody() : basic_producer_consumer_buffer(512) {}

    bool overflowed() const { return overflowed_; }
    // Read only after the request has finished.
    const std::string& text() const { return text_; }

protected:
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}
    pplx::task<int_type> _putc(uint8_t ch) override
    {
        return _putn(&ch, 1).then([ch](size_t) { return static_cast<int_type>(ch); });
    }
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override
    {
        if (text_.size() + count > kMaxReplyBytes) {
            overflowed_ = true;
            return pplx::task_from_exception<size_t>(std::make_exception_ptr(std::length_error("reply too large")));
        }
        text_.append(reinterpret_cast<const char*>(ptr), count);
        return pplx::task_from_result(count);
    }

private:
    std::string text_;
    std::atomic<bool> overflowed_{false};
};

struct Reply {
    web::http::status_code status = 0;
    std::wstring location;
};

bool isSuccess(web::http::status_code status) { return status >= 200 && status <= 299; }

// The failed write past the bound is the reason of whatever failure the client reports then.
void throwIfOverflowed(const BoundedBody& body)
{
    if (body.overflowed())
        throw vexception(formatString(L"The report service's reply is larger than %d bytes; it was not read further",
                                      static_cast<int>(kMaxReplyBytes)),
                         THROW_SITE("ReportUpdate::SystemHelper::sendRequest", 62));
}

// The HTTP client over WinHTTP looks for the texts of WinHTTP's codes in the system's table, where
// they are not ("WinHttpSendRequest: 12029: Unable to get an error message ..."): such a failure is
// thrown again as the Win32 error of its code, at the call that the client named.
void throwWithWinHttpText(const web::http::http_exception& error)
{
    const int code = error.error_code().value();
    if (code <= 0 || !isWinHttpError(static_cast<DWORD>(code)))
        return;
    const std::string what = error.what();
    const std::string call = what.substr(0, what.find(": " + std::to_string(code) + ":"));
    THROW_WIN32(static_cast<DWORD>(code), wstr(call, CP_UTF8), "ReportUpdate::SystemHelper::sendRequest", 61);
}

}  // namespace

std::wstring SystemHelper::sendRequest(const web::uri& base, const web::uri& path, const std::wstring& forwardedFor,
                                       const web::json::value& body) const
{
    const std::string document = cstr(fromStringT(body.serialize()), CP_UTF8);
    // The step message ends up in Error logs and span tags: the document and the sender address
    // name the administrator and the server, so they are named by their presence and size only.
    const std::wstring senderText = forwardedFor.empty() ? std::wstring() : std::wstring(L"<sender address>");
    const std::wstring documentText = formatString(L"<JSON document of %d bytes>", static_cast<int>(document.size()));
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::SystemHelper::sendRequest", 45, 76),
        [&] {
            web::http::http_request request(web::http::methods::POST);
            request.set_request_uri(path);
            request.set_body(document, "application/json");
            if (!forwardedFor.empty())
                request.headers().add(toStringT(L"X-Forwarded-For"), toStringT(forwardedFor));

            auto replyBody = std::make_shared<BoundedBody>();
            request.set_response_stream(concurrency::streams::streambuf<uint8_t>(replyBody).create_ostream());

            Reply reply;
            web::http::client::http_client client(base, clientConfig());
            try {
                client.request(request)
                    .then([&reply](const web::http::http_response& response) {
                        reply.status = response.status_code();
                        const auto location = response.headers().find(toStringT(L"Location"));
                        if (location != response.headers().end())
                            reply.location = fromStringT(location->second);
                        return response.content_ready();
                    })
                    .wait();
            } catch (const web::http::http_exception& error) {
                throwIfOverflowed(*replyBody);
                throwWithWinHttpText(error);
                throw;
            } catch (...) {
                throwIfOverflowed(*replyBody);
                throw;
            }

            // Whatever the Content-Type says, the body is read as UTF-8 text; one that is not fails
            // with the library's conversion error.
            utility::conversions::utf8_to_utf16(replyBody->text());
            const std::wstring text = wstr(replyBody->text(), CP_UTF8);
            // Only a 2xx status is a report received. A redirection left to this point is one the
            // client would not follow (to plain HTTP, or too many).
            if (!isSuccess(reply.status)) {
                const std::wstring location = reply.location.empty()
                                                  ? std::wstring()
                                                  : L" (Location: " + RunTime::clipForLog(reply.location) + L")";
                throw vexception(formatString(L"The report service answered with HTTP status %d%s: %s",
                                              static_cast<int>(reply.status), location, RunTime::clipForLog(text)),
                                 THROW_SITE("ReportUpdate::SystemHelper::sendRequest", 73));
            }
            return text;
        },
        L"sendRequest(%s, %s, %s, %s)", fromStringT(base.to_string()), fromStringT(path.to_string()), senderText,
        documentText);
}

}  // namespace ReportUpdate
