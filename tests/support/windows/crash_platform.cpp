// Crash dumps on Windows are minidumps; a dying child shows no error box.
#include "support/crash_platform.h"

#include <cstdint>
#include <string>

#include "core/strings.h"
#include "support/log_fixture.h"

namespace testsupport {

void dieQuietly() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

DWORD dumpedCode(const std::filesystem::path& file)
{
    const std::string dump = logtest::readBytes(file);
    constexpr uint32_t kExceptionStream = 6;
    auto at = [&dump](size_t offset) -> uint32_t {
        return offset + 4 <= dump.size() ? getUint32le(reinterpret_cast<const uint8_t*>(dump.data()) + offset) : 0;
    };
    if (dump.compare(0, 4, "MDMP") != 0)
        return 0;
    const uint32_t streams = at(8);
    const uint32_t directory = at(12);
    for (uint32_t i = 0; i < streams; ++i) {
        const size_t entry = directory + 12 * size_t{i};
        // The stream: thread id, alignment, then the exception record.
        if (at(entry) == kExceptionStream)
            return at(at(entry + 8) + size_t{8});
    }
    return 0;
}

}  // namespace testsupport
