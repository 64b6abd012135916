// The start flag, the report document and its posting.
#include "reporting/adapter.h"

#include <cpprest/uri_builder.h>

#include "core/operation.h"
#include "core/strings.h"
#include "reporting/report_text.h"

namespace ReportUpdate {

const wchar_t* const Adapter::productionReportUrl = L"https://usage-report.torvel.com";
const wchar_t* const Adapter::preproductionReportUrl = L"https://usage-report-preprod.torvel.com";

namespace {

// Time differences are counted in units of 100 nanoseconds: 125000000 ticks are 12 whole seconds.
constexpr int64_t kTicksPerSecond = 10000000;

// Servers in these networks belong to the maker's own test deployments.
bool isPreproductionSender(const std::wstring& senderIp)
{
    // The closing dot is part of the match, so a second number that merely starts with 7 or 6 does
    // not count. An empty or shorter address compares unequal without throwing, and so leads to
    // the production address.
    return senderIp.compare(0, 6, L"10.70.") == 0 || senderIp.compare(0, 6, L"10.69.") == 0;
}

// "/report/v1/KIND/ok" or ".../error", the segments taken as they are.
web::uri reportPath(const std::wstring& kind, int64_t resultCode)
{
    // The false arguments switch percent-encoding off, so `kind` has to be fit for a URL already.
    // A kind of "update" with code 0 gives /report/v1/update/ok; any other code, negative ones
    // included, ends in "error".
    web::uri_builder builder;
    for (const wchar_t* segment : {L"report", L"v1"})
        builder.append_path(toStringT(segment), false);
    builder.append_path(toStringT(kind), false);
    builder.append_path(toStringT(resultCode == 0 ? L"ok" : L"error"), false);
    return builder.to_uri();
}

web::json::value text(const std::wstring& value) { return web::json::value::string(toStringT(value)); }

}  // namespace

Adapter::FlagFileRemover::FlagFileRemover(std::wstring path, std::shared_ptr<ISystemHelper> systemHelper)
    : path_(std::move(path)), systemHelper_(std::move(systemHelper))
{
}

// Runs on normal returns and during unwinding alike. Destructors are noexcept by default, so an
// exception escaping from here would end the process.
Adapter::FlagFileRemover::~FlagFileRemover()
{
    try {
        operation::log(
            OPERATION_SITE("ReportUpdate::Adapter::FlagFileRemover::~FlagFileRemover", 49, 50), LogManager::Error,
            [&] { systemHelper_->removeFile(path_); }, L"Failed to remove start flag %s", path_);
    } catch (...) {
        // Nothing may leave a destructor; the log call has said what it could.
    }
}

void Adapter::createStartFlag(const std::wstring& flagPath)
{
    // Noted before the attempt and cleared only after it succeeds, so an exception from touchFile
    // leaves the path marked and sendReport skips the report for that flag. Only the path of the
    // latest call is remembered.
    unmadeFlag_ = flagPath;
    operation::rethrow(
        OPERATION_SITE("ReportUpdate::Adapter::createStartFlag", 59, 60), [&] { systemHelper_->touchFile(flagPath); },
        L"createStartFlag(%s)", flagPath);
    unmadeFlag_.clear();
}

std::wstring Adapter::getReportUrl(const std::wstring& senderIp)
{
    // The test is for presence, not for content: an empty override is returned as it is and does
    // not fall through to the address check.
    if (const std::optional<std::wstring> override = getEnvReportUrl())
        return *override;
    return isPreproductionSender(senderIp) ? preproductionReportUrl : productionReportUrl;
}

// Leaves out members whose facts are empty, while timestamp, length and rc are present in every
// document. `flagTime` has to be on the same clock as getSystemTime(), since the length is their
// difference. The admin GUID is the one argument that the error text omits.
web::json::value Adapter::getReportBody(int64_t resultCode, const VDateTime& flagTime, const std::wstring& osName,
                                        const std::wstring& osVersion, const std::wstring& osArch,
                                        const std::wstring& versionFrom, const std::wstring& versionTo,
                                        const std::wstring& adminGuid)
{
    return operation::rethrow(
        OPERATION_SITE("ReportUpdate::Adapter::getReportBody", 76, 106),
        [&] {
            // Objects that keep no insertion order write their members sorted by key.
            web::json::value document = web::json::value::object(false);
            if (!adminGuid.empty())
                document[U("guid")] = text(adminGuid);
            // One empty text among the three drops the whole "os" object, so a receiver never sees
            // it half filled.
            if (!osName.empty() && !osVersion.empty() && !osArch.empty()) {
                web::json::value os = web::json::value::object(false);
                os[U("name")] = text(osName);
                os[U("version")] = text(osVersion);
                os[U("arch")] = text(osArch);
                document[U("os")] = os;
            }
            // A failed lookup has been logged by getVirtualization() and comes back empty, so it
            // costs the report this member and nothing more.
            const std::wstring virtualization = getVirtualization();
            if (!virtualization.empty()) {
                web::json::value vm = web::json::value::object(false);
                vm[U("vm")] = text(virtualization);
                document[U("virtualization")] = vm;
            }
            if (!versionFrom.empty())
                document[U("version_from")] = text(versionFrom);
            if (!versionTo.empty())
                document[U("version_to")] = text(versionTo);
            document[U("timestamp")] =
                web::json::value::string(systemHelper_->getUtcNow().to_string(utility::datetime::ISO_8601));
            // Whole seconds, truncated toward zero; negative when the clock was set back.
            document[U("length")] =
                web::json::value::number((systemHelper_->getSystemTime() - flagTime) / kTicksPerSecond);
            document[U("rc")] = web::json::value::number(resultCode);
            return document;
        },
        L"getReportBody(%lld, %s, %s, %s, %s, %s, %s)", resultCode, flagTime.formatIso(), osName, osVersion, osArch,
        versionFrom, versionTo);
}

// Checks the flag, gathers the facts, builds the body, picks the address and posts, in that order.
// The two returns before the remover exists leave the flag file in place. After that point the
// flag is deleted even when the POST is disabled or fails, so the same flag cannot serve a second
// attempt.
void Adapter::sendReport(const std::wstring& kind, int64_t resultCode, const std::wstring& flagPath,
                         const std::wstring& osName, const std::wstring& osVersion, const std::wstring& osArch,
                         const std::wstring& versionFrom, const std::wstring& versionTo)
{
    operation::rethrow(
        OPERATION_SITE("ReportUpdate::Adapter::sendReport", 115, 146),
        [&] {
            // Only a report that was posted tags the span.
            // A flag that was refused (a link planted at its name, say) would date its target instead.
            if (!unmadeFlag_.empty() && flagPath == unmadeFlag_) {
                // A run that never called createStartFlag has an empty unmadeFlag_ and passes this
                // check, so a flag made by another process can still be reported.
                log(LogManager::Info, L"The start flag %s was not made by this run, report will be skipped", flagPath);
                return operation::untagged();
            }
            const std::optional<VDateTime> flagTime = getFlagFileLastWriteTime(flagPath);
            if (!flagTime)
                return operation::untagged();
            // From here on the flag goes at the end, whatever happens.
            const FlagFileRemover remover(flagPath, systemHelper_);

            // May hold no value; the getters that take it then give their defaults, and the report
            // goes out with fewer facts.
            const DatabaseHandle database = getDatabase();
            const OsVersionInfo os = getOsVersionInfo();
            const std::wstring adminGuid = getAdminGuid(database);
            const std::wstring to = versionTo.empty() ? getTorvelVersion() : versionTo;
            // Each operating system text is filled in on its own, so a caller's name can be
            // combined with the machine's version. `versionFrom` is passed on unfilled, because
            // the version before the update can no longer be read from the machine by this code.
            const web::json::value body = getReportBody(resultCode, *flagTime, osName.empty() ? os.name : osName,
                                                        osVersion.empty() ? os.version : osVersion,
                                                        osArch.empty() ? os.arch : osArch, versionFrom, to, adminGuid);
            const std::wstring senderIp = getSenderIP(database);
            const std::wstring baseUrl = getReportUrl(senderIp);
            const web::uri path = reportPath(kind, resultCode);
            // Tested only after the facts have been gathered, so their warnings appear in the log
            // even when the POST is switched off.
            if (baseUrl.empty()) {
                log(LogManager::Info, L"Skipping POST as it is disabled");
                return operation::untagged();
            }
            // Text that is not a valid URI throws here; the remover still deletes the flag on the
            // way out.
            const web::uri base(toStringT(baseUrl));
            // Only an operator's override can name plain HTTP; it is honoured, but not silently.
            if (RunTime::striequal(fromStringT(base.scheme()), L"http"))
                log(LogManager::Warning, L"The report address %s is not HTTPS: the report is sent unencrypted",
                    baseUrl);
            // The sender address that chose the endpoint is handed over with the request too. The
            // reply is only logged, and nothing in it changes the outcome.
            const std::wstring reply = systemHelper_->sendRequest(base, path, senderIp, body);
            log(LogManager::Info, L"Reported successfully. Server replied with the following details:\n%s",
                RunTime::clipForLog(reply));
            return operation::tagged();
        },
        L"sendReport(%s, %lld, %s, %s, %s, %s, %s, %s, %s)", kind, resultCode, flagPath, osName, osVersion, osArch,
        versionFrom, versionTo, L"false");
}

}  // namespace ReportUpdate
