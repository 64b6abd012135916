#include "core/log_file.h"

#include "core/file.h"
#include "core/format.h"
#include "core/path.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/sync.h"

LogFile::LogFile(const std::wstring& name, bool enabledByDefault, Clock clock)
    : name_(name.empty() ? VFileName::fileName(moduleName(nullptr)) : name),
      enabled_(enabledByDefault ? 1 : 0),
      clock_(clock)
{
    registry::lookupConfig(L"log_" + name_ + L"_enabled", enabled_);
    if (!enabled_)
        return;
    directory_ = VFileName::combine(registry::getConfigString(L"PRODUCT_ROOT_D"), L"admin\\logs");
    mutex_ = std::make_unique<VMutex>(false, (L"torvellog_" + name_ + L"_mutex").c_str());
}

LogFile::~LogFile() = default;

void LogFile::write(const std::wstring& text)
{
    if (!enabled_)
        return;
    const HeldMutex hold = mutex_->acquire();
    // The day is taken before the open, the time stamp after it: a line just after midnight may
    // land in the previous day's file with the new day's stamp.
    const std::wstring fileName = L"torvellog_" + name_ + clock_().formatDate() + L".log";
    VFile file(VFileName::combine(directory_, fileName), GENERIC_READ | GENERIC_WRITE,
               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, 0);
    const std::wstring ids = formatString(L" %lu %lu ", GetCurrentProcessId(), GetCurrentThreadId());
    LONG high = 0;
    const DWORD low = file.seek(0, &high, FILE_END);
    std::string bytes;
    if (low == 0 && high == 0)
        bytes = "\xFF\xFE";
    appendUtf16le(bytes, clock_().format(L"/") + ids + text + L"\r\n");
    file.write(bytes.data(), static_cast<DWORD>(bytes.size()), true);
}
