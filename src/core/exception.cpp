#include "core/exception.h"

#include <comdef.h>

#include "core/format.h"
#include "core/win32_error.h"

namespace {

// The .NET exception interface a COM error object may also implement; only its ToString
// property is read, the first slot after those of IDispatch.
struct DotNetException : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_ToString(BSTR* value) = 0;
};

// {B36B5C63-42EF-38BC-A07E-0B34C98F164A}
constexpr IID kIID_Exception = {0xB36B5C63, 0x42EF, 0x38BC, {0xA0, 0x7E, 0x0B, 0x34, 0xC9, 0x8F, 0x16, 0x4A}};

// COM hands out interface pointers, not C++ objects of our declared type: the type check of the
// undefined-behaviour sanitizer does not apply to such a call.
__attribute__((no_sanitize("vptr"))) HRESULT readInteropText(DotNetException* interop, BSTR* text)
{
    return interop->get_ToString(text);
}

// Releases a COM interface on every path.
template <typename T>
struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    explicit ComRef(T* value) : p(value) {}
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef()
    {
        if (p)
            p->Release();
    }
};

}  // namespace

vexception::vexception(std::wstring message) : message(std::move(message)) {}

vexception::vexception(std::wstring message, const TracePoint& point) : message(std::move(message)), trace{point} {}

vexception::vexception(const _com_error& error, const std::wstring& context, const std::string& function, int line)
{
    ComRef<IErrorInfo> info(error.ErrorInfo());
    ComRef<DotNetException> interop;
    HRESULT hr = E_NOINTERFACE;
    if (info.p)
        hr = info.p->QueryInterface(kIID_Exception, reinterpret_cast<void**>(&interop.p));
    if (FAILED(hr) && hr != E_NOINTERFACE)
        throw _com_error(hr);
    const bool isInterop = SUCCEEDED(hr) && interop.p;

    std::wstring tag =
        formatString(isInterop ? L" (COM Interop Error %08X" : L" (COM Error %08X", static_cast<DWORD>(error.Error()));
    const wchar_t* text = error.ErrorMessage();
    message = std::wstring(text ? text : L"") + tag;

    _bstr_t description = error.Description();
    if (description.length() > 0) {
        message += L", Description: ";
        if (isInterop) {
            BSTR detail = nullptr;
            HRESULT detailResult = readInteropText(interop.p, &detail);
            _bstr_t owned(detail, false);
            if (FAILED(detailResult))
                throw _com_error(detailResult);
            message += static_cast<const wchar_t*>(owned) ? static_cast<const wchar_t*>(owned) : L"";
        } else {
            message += static_cast<const wchar_t*>(description);
        }
    }
    message += L")\n   at " + context;
    trace.emplace_back(std::wstring(), function, line);
}

vexception& vexception::addTracePoint(const TracePoint& point)
{
    trace.push_back(point);
    return *this;
}

std::wstring vexception::toString() const
{
    std::wstring text = message;
    for (const TracePoint& point : trace)
        text += formatString(L"\n   at %s(%s line %d)", point.context, wstr(point.function, CP_ACP), point.line);
    return text;
}

std::wstring cwrpexception::toString() const { return formatString(L"C structured exception: 0x%x", code); }

void throwOutOfMemory() { throw vexception(win32ErrorText(ERROR_OUTOFMEMORY, nullptr)); }
