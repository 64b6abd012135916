#include "core/log_file.h"

#include <mutex>
#include <set>

#include "core/file.h"
#include "core/format.h"
#include "core/held_file.h"
#include "core/log_manager.h"
#include "core/path.h"
#include "core/planted_links.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"
#include "core/win32_error.h"

namespace {

// The identity of the file a handle is open on, with its size; false when it cannot be read.
bool identify(HANDLE file, BY_HANDLE_FILE_INFORMATION& id, ULONGLONG& size)
{
    if (!GetFileInformationByHandle(file, &id))
        return false;
    size = (static_cast<ULONGLONG>(id.nFileSizeHigh) << 32) | id.nFileSizeLow;
    return true;
}

ULONGLONG units(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether the time lies a second or more in the past.
bool settledBefore(const FILETIME& time)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    constexpr ULONGLONG kSecond = 10000000;
    return units(now) >= units(time) + kSecond;
}

// The value in decimal, zero-padded to the width, as UTF-16LE.
void appendDigits(std::string& bytes, unsigned value, int width)
{
    char digits[10];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    for (int i = 0; i < width; ++i) {
        bytes += digits[i];
        bytes += '\0';
    }
}

// "2024/01/31 09:05:07.042", as VDateTime::format(L"/") gives it.
void appendStamp(std::string& bytes, const VDateTime& time)
{
    const struct {
        unsigned value;
        int width;
        char after;
    } fields[] = {{time.wYear, 4, '/'},   {time.wMonth, 2, '/'},  {time.wDay, 2, ' '},          {time.wHour, 2, ':'},
                  {time.wMinute, 2, ':'}, {time.wSecond, 2, '.'}, {time.wMilliseconds, 3, '\0'}};
    for (const auto& field : fields) {
        appendDigits(bytes, field.value, field.width);
        if (field.after) {
            bytes += field.after;
            bytes += '\0';
        }
    }
}

// " <process id> <thread id> " as UTF-16LE, made once per thread.
const std::string& idBytes()
{
    thread_local const std::string ids =
        toUtf16le(formatString(L" %lu %lu ", GetCurrentProcessId(), GetCurrentThreadId()));
    return ids;
}

// Sends the Warning that names the link to the sinks other than the files, the first time a line
// of that file meets it in the process: each line of a refused file comes here again.
void warnOnce(const std::wstring& path, const PlantedLink& link)
{
    // Never destroyed: lines may be refused while the process ends.
    static std::mutex& lock = *new std::mutex;
    static std::set<std::wstring>& warned = *new std::set<std::wstring>;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!warned.insert(path).second)
            return;
    }
    const std::wstring warning =
        link.secondName ? formatString(L"'%s' has another name (a hard link); log lines are not written into it", path)
                        : formatString(L"'%s' is a link or junction; '%s' is not written through it", link.path, path);
    LogManager& logger = LogManager::instance();
    logger.writeToEventLog(LogManager::Warning, warning);
    logger.writeToConsole(LogManager::Warning, warning);
}

}  // namespace

LogFile::LogFile(const std::wstring& name, bool enabledByDefault, Clock clock)
    : name_(name.empty() ? VFileName::fileName(moduleName(nullptr)) : name),
      enabled_(enabledByDefault ? 1 : 0),
      clock_(clock),
      enabledByDefault_(enabledByDefault)
{
    reload();
}

LogFile::~LogFile() = default;

void LogFile::reload()
{
    // One look at the Config key's last write: the switch and the panel root are read again only
    // when it moved (or the key went). The time is taken before them, so that a write landing
    // meanwhile moves it once more; and it is trusted only once a second old, since a write in
    // the same tick of a coarse clock would not move it.
    FILETIME written{};
    const bool dated = config_ &&
                       RegQueryInfoKeyW(config_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &written) == ERROR_SUCCESS &&
                       settledBefore(written);
    if (dated && settled_ && written.dwLowDateTime == configWritten_.dwLowDateTime &&
        written.dwHighDateTime == configWritten_.dwHighDateTime)
        return;
    settled_ = false;
    DWORD enabled = enabledByDefault_ ? 1 : 0;
    registry::lookupConfig(config_, L"log_" + name_ + L"_enabled", enabled);
    enabled_ = enabled;
    if (!enabled_) {
        // Off: nothing held open for it.
        root_.clear();
        directory_.clear();
        path_.clear();
        file_.reset();
        configWritten_ = written;
        settled_ = dated;
        return;
    }
    std::wstring root = registry::getConfigString(config_, L"PRODUCT_ROOT_D");
    if (directory_.empty() || root != root_) {
        directory_ = VFileName::combine(root, L"admin\\logs");
        root_ = std::move(root);
        path_.clear();
    }
    if (!mutex_)
        mutex_ = std::make_unique<VMutex>(false, (L"torvellog_" + name_ + L"_mutex").c_str());
    configWritten_ = written;
    settled_ = dated;
}

VFile* LogFile::fileAt(const std::wstring& path, ULONGLONG& size)
{
    if (file_ && file_->path() == path && heldFileStillAt(file_->handle(), path, fileId_, size))
        return file_.get();
    // Closed before the new open: a file whose deletion waits for its last handle goes now.
    file_.reset();
    // The program appends as the system account: a link on the way, or a second name, would
    // carry its lines into a file that whoever planted it chose.
    if (const std::optional<PlantedLink> link = plantedLinkOnTheWay(root_, path)) {
        warnOnce(path, *link);
        return nullptr;
    }
    // Appending: every write lands at the end, whoever wrote last. Deletion is shared too: the
    // file stays open between lines, and rotating it must not fail. A link put at the name since
    // the look above is opened as itself, never followed, and refused below.
    auto file = std::make_unique<VFile>(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                                        FILE_FLAG_OPEN_REPARSE_POINT);
    if (!identify(file->handle(), fileId_, size))
        THROW_LAST_ERROR(L"Open file '" + path + L"'", "VFile::open", 104);
    if (const std::optional<PlantedLink> link = plantedLinkAt(file->handle(), fileId_, path)) {
        warnOnce(path, *link);
        return nullptr;
    }
    file_ = std::move(file);
    return file_.get();
}

void LogFile::write(const std::wstring& text)
{
    if (append(text))
        return;
    LogManager& logger = LogManager::instance();
    logger.writeToEventLog(LogManager::Info, text);
    logger.writeToConsole(LogManager::Info, text);
}

bool LogFile::append(const std::wstring& text)
{
    if (!enabled_)
        return true;
    const HeldMutex hold = mutex_->acquire();
    // The day is taken before the open, the time stamp after it: a line just after midnight may
    // land in the previous day's file with the new day's stamp.
    const VDateTime today = clock_();
    const unsigned day = today.wYear * 10000u + today.wMonth * 100u + today.wDay;
    if (path_.empty() || day != day_) {
        path_ = VFileName::combine(directory_, L"torvellog_" + name_ + today.formatDate() + L".log");
        day_ = day;
    }
    ULONGLONG size = 0;
    VFile* file = fileAt(path_, size);
    if (!file)
        return false;
    bytes_.clear();
    if (size == 0)
        bytes_ = "\xFF\xFE";
    appendStamp(bytes_, clock_());
    bytes_ += idBytes();
    appendUtf16le(bytes_, text);
    bytes_.append("\r\0\n\0", 4);
    file->write(bytes_.data(), static_cast<DWORD>(bytes_.size()), true);
    return true;
}
