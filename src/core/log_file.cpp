#include "core/log_file.h"

#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"

namespace {

// The identity of the file a handle is open on; false when it cannot be read.
bool identify(HANDLE file, BY_HANDLE_FILE_INFORMATION& id)
{
    return GetFileInformationByHandle(file, &id) != FALSE;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return (a.nFileIndexHigh | a.nFileIndexLow) != 0 && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the path still names the held file of that identity. A file that was renamed away or
// replaced since (by rotation, by hand, by another process) is no longer found there; one deleted
// is either gone from the path or waits for its last handle (this one) to go.
bool stillAt(HANDLE held, const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& id)
{
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(held, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending)
        return false;
    const UniqueHandle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION current;
    return probe && identify(probe.get(), current) && sameFile(current, id);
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
    DWORD enabled = enabledByDefault_ ? 1 : 0;
    registry::lookupConfig(config_, L"log_" + name_ + L"_enabled", enabled);
    enabled_ = enabled;
    if (!enabled_) {
        // Off: nothing held open for it.
        directory_.clear();
        file_.reset();
        return;
    }
    directory_ = VFileName::combine(registry::getConfigString(config_, L"PRODUCT_ROOT_D"), L"admin\\logs");
    if (!mutex_)
        mutex_ = std::make_unique<VMutex>(false, (L"torvellog_" + name_ + L"_mutex").c_str());
}

VFile& LogFile::fileAt(const std::wstring& path)
{
    if (file_ && file_->path() == path && stillAt(file_->handle(), path, fileId_))
        return *file_;
    // Closed before the new open: a file whose deletion waits for its last handle goes now.
    file_.reset();
    // Deletion is shared too: the file stays open between lines, and rotating it must not fail.
    auto file = std::make_unique<VFile>(path, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS, 0);
    file_ = std::move(file);
    // A file whose identity cannot be read matches no path: the next line opens it again.
    if (!identify(file_->handle(), fileId_))
        fileId_ = BY_HANDLE_FILE_INFORMATION{};
    return *file_;
}

void LogFile::write(const std::wstring& text)
{
    if (!enabled_)
        return;
    const HeldMutex hold = mutex_->acquire();
    // The day is taken before the open, the time stamp after it: a line just after midnight may
    // land in the previous day's file with the new day's stamp.
    const std::wstring fileName = L"torvellog_" + name_ + clock_().formatDate() + L".log";
    VFile& file = fileAt(VFileName::combine(directory_, fileName));
    const std::wstring ids = formatString(L" %lu %lu ", GetCurrentProcessId(), GetCurrentThreadId());
    LONG high = 0;
    const DWORD low = file.seek(0, &high, FILE_END);
    std::string bytes;
    if (low == 0 && high == 0)
        bytes = "\xFF\xFE";
    appendUtf16le(bytes, clock_().format(L"/") + ids + text + L"\r\n");
    file.write(bytes.data(), static_cast<DWORD>(bytes.size()), true);
}
