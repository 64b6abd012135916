/*
 * Implements BSTR strings, VARIANT values and a per-thread error object on top of malloc and COM
 * reference counts. Strings are all allocated in one function, which puts a size in front of the
 * text; the length and free calls step back from the text pointer to reach it. Clearing and
 * copying a VARIANT build on those string calls, so a VARIANT owns its string or one reference to
 * its interface. The error object sits in a thread-local slot that owns one reference.
 */
#include "internal.h"

#include <oleauto.h>

#include <cstdlib>
#include <cstring>

// A BSTR is preceded by its length in bytes, as on Windows, so SysStringLen is exact.
extern "C" {

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // For ui = 3 the block is the 8-byte prefix plus 4 characters, while the prefix records 3 *
    // sizeof(OLECHAR), leaving out the terminator.
    auto* block =
        static_cast<unsigned char*>(malloc(sizeof(uint64_t) + (static_cast<size_t>(ui) + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    uint64_t bytes = static_cast<uint64_t>(ui) * sizeof(OLECHAR);
    memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(uint64_t));
    // Copies exactly ui characters, embedded nulls included, so strIn must have that many to read.
    if (strIn)
        wmemcpy(text, strIn, ui);
    else
        wmemset(text, 0, ui);
    text[ui] = 0;
    return text;
}

BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    return psz ? SysAllocStringLen(psz, static_cast<UINT>(wcslen(psz))) : nullptr;
}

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

// ---- VARIANT and the thread's error object ----
#include <oaidl.h>

#include <utility>

namespace {
thread_local IErrorInfo* threadErrorInfo = nullptr;
}

extern "C" {

void WINAPI VariantInit(VARIANT* pvarg)
{
    memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANT* pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    switch (pvarg->vt) {
    case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
    case VT_UNKNOWN:
        if (pvarg->punkVal)
            pvarg->punkVal->Release();
        break;
    case VT_DISPATCH:
        if (pvarg->pdispVal)
            pvarg->pdispVal->Release();
        break;
    default: break;
    }
    // Resetting the type means a second clear finds VT_EMPTY and releases nothing twice.
    VariantInit(pvarg);
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc)
{
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK;
    // Must come before the assignment, which overwrites the only pointer to what the destination
    // held.
    VariantClear(pvargDest);
    *pvargDest = *pvargSrc;
    switch (pvargSrc->vt) {
    case VT_BSTR:
        if (pvargSrc->bstrVal) {
            pvargDest->bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
            if (!pvargDest->bstrVal) {
                VariantInit(pvargDest);
                return E_OUTOFMEMORY;
            }
        }
        break;
    case VT_UNKNOWN:
        if (pvargDest->punkVal)
            pvargDest->punkVal->AddRef();
        break;
    case VT_DISPATCH:
        if (pvargDest->pdispVal)
            pvargDest->pdispVal->AddRef();
        break;
    default: break;
    }
    return S_OK;
}

HRESULT WINAPI SetErrorInfo(ULONG, IErrorInfo* perrinfo)
{
    // Taking the new reference before dropping the old one keeps the object alive when the same
    // one is set again.
    if (perrinfo)
        perrinfo->AddRef();
    if (IErrorInfo* old = std::exchange(threadErrorInfo, perrinfo))
        old->Release();
    return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG, IErrorInfo** pperrinfo)
{
    if (!pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = std::exchange(threadErrorInfo, nullptr);
    // The slot's reference passes to the caller, hence no AddRef; a second call yields null and
    // S_FALSE.
    return *pperrinfo ? S_OK : S_FALSE;
}

}  // extern "C"
