// The event log of the machine is one text file under the machine root, "eventlog.log", with one
// record a line and tab-separated fields:
//   UTC time, process id, source, type, category, event id, raw data in hex, insertion strings...
// Backslashes, tabs and line breaks inside a field are escaped (\\, \t, \n, \r), so a message
// over several lines stays one record. Writers append under an exclusive file lock.
#include "internal.h"
#include "unique_fd.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winapi {
namespace {

// What the remote procedure call layer reports for a computer it cannot reach.
constexpr DWORD kServerUnavailable = 1722;

class EventSource : public Object {
public:
    explicit EventSource(std::wstring name) : name(std::move(name)) {}
    const std::wstring name;
};

bool knownType(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return true;
    default: return false;
    }
}

std::string escaped(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': result += "\\\\"; break;
        case '\t': result += "\\t"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        default: result += c;
        }
    }
    return result;
}

std::string hex(const unsigned char* data, DWORD size)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (DWORD i = 0; i < size; ++i) {
        result += digits[data[i] >> 4];
        result += digits[data[i] & 15];
    }
    return result;
}

std::string utcTimestamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// Appends one whole line under the file lock, so records of concurrent writers never mix.
BOOL appendRecord(const std::string& line)
{
    const std::string path = machineRoot() + "/eventlog.log";
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return failWithErrno();
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return failWithErrno();
    }
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWithErrno();
        done += static_cast<size_t>(n);
    }
    return TRUE;
}

}  // namespace
}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName)
{
    if (lpUNCServerName && *lpUNCServerName)
        return fail(kServerUnavailable, static_cast<HANDLE>(nullptr));
    if (!lpSourceName || !*lpSourceName)
        return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    return insertHandle(std::make_shared<EventSource>(lpSourceName));
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog)
{
    if (!lookup<EventSource>(hEventLog))
        return FALSE;
    removeHandle(hEventLog);
    return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID /*lpUserSid*/,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData)
{
    auto source = lookup<EventSource>(hEventLog);
    if (!source)
        return FALSE;
    if (!knownType(wType) || (wNumStrings > 0 && !lpStrings) || (dwDataSize > 0 && !lpRawData))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::string line = utcTimestamp() + '\t' + std::to_string(getpid()) + '\t' + escaped(toUtf8(source->name)) + '\t' +
                       std::to_string(wType) + '\t' + std::to_string(wCategory) + '\t' + std::to_string(dwEventID) +
                       '\t' + hex(static_cast<const unsigned char*>(lpRawData), dwDataSize);
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (!lpStrings[i])
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        line += '\t' + escaped(toUtf8(lpStrings[i]));
    }
    line += '\n';
    return appendRecord(line);
}

}  // extern "C"
