#include "internal.h"

#include <oleauto.h>

#include <cstdlib>
#include <cstring>

// A BSTR is preceded by its length in bytes, as on Windows, so SysStringLen is exact.
extern "C" {

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    auto* block = static_cast<unsigned char*>(malloc(sizeof(uint64_t) + (static_cast<size_t>(ui) + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    uint64_t bytes = static_cast<uint64_t>(ui) * sizeof(OLECHAR);
    memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(uint64_t));
    if (strIn)
        wmemcpy(text, strIn, ui);
    else
        wmemset(text, 0, ui);
    text[ui] = 0;
    return text;
}

BSTR WINAPI SysAllocString(const OLECHAR* psz) { return psz ? SysAllocStringLen(psz, static_cast<UINT>(wcslen(psz))) : nullptr; }

void WINAPI SysFreeString(BSTR bstrString)
{
    if (bstrString)
        free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(uint64_t));
}

UINT WINAPI SysStringLen(BSTR pbstr)
{
    if (!pbstr)
        return 0;
    uint64_t bytes;
    memcpy(&bytes, reinterpret_cast<unsigned char*>(pbstr) - sizeof(uint64_t), sizeof bytes);
    return static_cast<UINT>(bytes / sizeof(OLECHAR));
}

}  // extern "C"
