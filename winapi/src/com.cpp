/*
 * Gives a process a small COM runtime: a per-thread initialisation count, object creation for a
 * fixed set of MSXML classes, and an error object that carries a description. CoCreateInstance
 * fails until CoInitialize or CoInitializeEx has raised the calling thread's count, then matches
 * the class id and hands the request to that class's creator. On the error path,
 * failWithDescription wraps the text in a reference-counted object and leaves it with the thread,
 * where a caller can fetch it after seeing the HRESULT.
 */
#include "com.h"

#include "internal.h"

#include <msxml6.h>
#include <ole2.h>

namespace winapi {

namespace {

thread_local int comInitCount = 0;

class ErrorInfo final : public IErrorInfo {
public:
    ErrorInfo(const IID& iid, std::wstring description) : iid_(iid), description_(std::move(description)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IErrorInfo)
            return E_NOINTERFACE;
        *object = static_cast<IErrorInfo*>(this);
        AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override
    {
        if (!guid)
            return E_INVALIDARG;
        *guid = iid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return copy(L"", source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override { return copy(description_, description); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* file) override { return copy(L"", file); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override
    {
        if (!context)
            return E_INVALIDARG;
        *context = 0;
        return S_OK;
    }

private:
    ~ErrorInfo() = default;

    // The caller owns the returned string. Empty text still gives an allocated BSTR, so a null
    // result means that memory ran out.
    static HRESULT copy(const std::wstring& text, BSTR* out)
    {
        if (!out)
            return E_INVALIDARG;
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    IID iid_;
    std::wstring description_;
};

}  // namespace

HRESULT failWithDescription(HRESULT hr, REFIID iid, const std::wstring& description)
{
    IErrorInfo* info = new ErrorInfo(iid, description);
    SetErrorInfo(0, info);
    // The object was born with a count of one, held here; SetErrorInfo took its own reference, so
    // this drop leaves the thread as owner.
    info->Release();
    return hr;
}

}  // namespace winapi

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) { return winapi::comInitCount++ == 0 ? S_OK : S_FALSE; }

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize()
{
    // Without this guard a surplus call would take the count to -1, and the next CoInitializeEx
    // would return S_FALSE and leave it at 0, still uninitialised.
    if (winapi::comInitCount > 0)
        --winapi::comInitCount;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (winapi::comInitCount == 0)
        return CO_E_NOTINITIALIZED;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    // Every class here is an in-process server.
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (rclsid == MSXML2::CLSID_SAXXMLReader60)
        return winapi::createSaxReader(riid, ppv);
    if (rclsid == MSXML2::CLSID_SAXAttributes60)
        return winapi::createSaxAttributes(riid, ppv);
    if (rclsid == MSXML2::CLSID_DOMDocument60)
        return winapi::createDomDocument(riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

HRESULT WINAPI OleRun(LPUNKNOWN pUnknown) { return pUnknown ? S_OK : E_INVALIDARG; }

}  // extern "C"
