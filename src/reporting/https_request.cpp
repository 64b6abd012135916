// The one place where the system talks HTTP: the report document posted over HTTPS.
#include "reporting/system_helper.h"

#include <chrono>

#include <cpprest/http_client.h>

#include "core/operation.h"
#include "reporting/report_text.h"

namespace ReportUpdate {

namespace {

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
    return config;
}

struct Reply {
    web::http::status_code status = 0;
    std::string body;
};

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

            Reply reply;
            web::http::client::http_client client(base, clientConfig());
            client.request(request)
                .then([&reply](const web::http::http_response& response) {
                    reply.status = response.status_code();
                    // Whatever the Content-Type says, the body is read as UTF-8 text.
                    return response.extract_utf8string(true);
                })
                .then([&reply](const std::string& text) {
                    // A body that is not UTF-8 fails here with the library's conversion error.
                    utility::conversions::utf8_to_utf16(text);
                    reply.body = text;
                })
                .wait();

            std::wstring text = wstr(reply.body, CP_UTF8);
            // An error status is a failed report, not a reply to log as success.
            if (reply.status >= 400)
                throw vexception(formatString(L"The report service answered with HTTP status %d: %s",
                                              static_cast<int>(reply.status), text),
                                 THROW_SITE("ReportUpdate::SystemHelper::sendRequest", 73));
            return text;
        },
        L"sendRequest(%s, %s, %s, %s)", fromStringT(base.to_string()), fromStringT(path.to_string()), senderText,
        documentText);
}

}  // namespace ReportUpdate
