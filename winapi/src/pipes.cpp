#include "internal.h"

namespace winapi {

// No pipe server can exist until named pipes are implemented.
HANDLE openPipeClient(const std::wstring&, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

}  // namespace winapi
