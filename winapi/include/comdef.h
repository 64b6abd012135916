// COM error objects as the platform's C++ support library defines them.
#pragma once

#include <comutil.h>
#include <oaidl.h>
#include <winbase.h>

#include <cwchar>

// Carries a failed HRESULT as a C++ exception, with an optional IErrorInfo that supplies the
// description. Each object owns one counted reference and its own message buffer, which
// ErrorMessage builds on first use and release() frees. Copies take another reference but start
// without a message. The two inline functions below are the throwing ends; the second first
// collects the thread's error object.
class _com_error {
public:
    _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept
        : hresult_(hr), errorInfo_(perrinfo)
    {
        if (errorInfo_ && fAddRef)
            errorInfo_->AddRef();
    }
    _com_error(const _com_error& that) noexcept : hresult_(that.hresult_), errorInfo_(that.errorInfo_)
    {
        if (errorInfo_)
            errorInfo_->AddRef();
    }
    _com_error& operator=(const _com_error& that) noexcept
    {
        // Without this test, self-assignment would release the reference and null the pointer
        // before reading it back.
        if (this != &that) {
            release();
            hresult_ = that.hresult_;
            errorInfo_ = that.errorInfo_;
            if (errorInfo_)
                errorInfo_->AddRef();
        }
        return *this;
    }
    virtual ~_com_error() noexcept { release(); }

    HRESULT Error() const noexcept { return hresult_; }
    WORD WCode() const noexcept
    {
        // HRESULT is signed, but both bounds are negative, so the range test still orders
        // correctly. 0x80040203 gives 3; codes outside the range, and 0x80040200 itself, give 0.
        return (hresult_ >= kFirst && hresult_ <= kLast) ? static_cast<WORD>(hresult_ - kFirst) : 0;
    }
    // The caller owns the reference handed out.
    IErrorInfo* ErrorInfo() const noexcept
    {
        if (errorInfo_)
            errorInfo_->AddRef();
        return errorInfo_;
    }
    _bstr_t Description() const
    {
        BSTR text = nullptr;
        if (errorInfo_)
            errorInfo_->GetDescription(&text);
        // Passing false hands the BSTR to the wrapper, which frees it; a null text makes an empty
        // wrapper.
        return _bstr_t(text, false);
    }
    const wchar_t* ErrorMessage() const noexcept
    {
        if (!message_) {
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           static_cast<DWORD>(hresult_), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&message_), 0, nullptr);
            if (message_) {
                size_t n = wcslen(message_);
                // Cuts the line break that system messages end with. Requiring n > 1 keeps the n -
                // 2 index in bounds.
                if (n > 1 && message_[n - 1] == L'\n') {
                    message_[n - 1] = 0;
                    if (message_[n - 2] == L'\r')
                        message_[n - 2] = 0;
                }
            } else {
                // LocalAlloc matches the LocalFree in release(). The longest fallback, such as
                // "Unknown error 0x80004005", takes 24 characters plus the terminator. If this
                // fails too, the caller gets null.
                message_ = static_cast<wchar_t*>(LocalAlloc(0, 32 * sizeof(wchar_t)));
                if (message_) {
                    if (WORD code = WCode())
                        swprintf(message_, 32, L"IDispatch error #%d", static_cast<int>(code));
                    else
                        swprintf(message_, 32, L"Unknown error 0x%0X", static_cast<unsigned>(hresult_));
                }
            }
        }
        return message_;
    }

private:
    static constexpr HRESULT kFirst = static_cast<HRESULT>(0x80040200u);
    static constexpr HRESULT kLast = static_cast<HRESULT>(0x8004FFFFu);

    void release() noexcept
    {
        if (errorInfo_)
            errorInfo_->Release();
        errorInfo_ = nullptr;
        if (message_)
            LocalFree(message_);
        message_ = nullptr;
    }

    HRESULT hresult_;
    IErrorInfo* errorInfo_;
    mutable wchar_t* message_ = nullptr;
};

inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

// ---- errors of the type-library wrappers ----
// A failed call through a wrapper: the HRESULT with the thread's error object, when the callee left one.
inline void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID)
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK)
        info = nullptr;
    // GetErrorInfo already transferred a reference, so the default fAddRef of false adopts it.
    throw _com_error(hr, info);
}
