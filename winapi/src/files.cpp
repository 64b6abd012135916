#include "internal.h"

namespace winapi {

// Placeholder until the file layer exists.
HANDLE openFile(const std::wstring&, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD)
{
    return fail(ERROR_CALL_NOT_IMPLEMENTED, INVALID_HANDLE_VALUE);
}

}  // namespace winapi
