// A small owning BSTR wrapper with the interface the product uses.
#pragma once

#include <oleauto.h>
#include <winerror.h>

#include <cwchar>
#include <utility>

class _bstr_t {
public:
    _bstr_t() = default;
    // Takes ownership when copy is false, as the platform's wrapper does.
    _bstr_t(BSTR value, bool copy) : data_(copy && value ? SysAllocString(value) : value) {}
    _bstr_t(const wchar_t* value) : data_(value ? SysAllocString(value) : nullptr) {}
    _bstr_t(const _bstr_t& other) : data_(other.data_ ? SysAllocStringLen(other.data_, SysStringLen(other.data_)) : nullptr) {}
    _bstr_t(_bstr_t&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    _bstr_t& operator=(_bstr_t other) noexcept
    {
        std::swap(data_, other.data_);
        return *this;
    }
    ~_bstr_t() { SysFreeString(data_); }

    operator const wchar_t*() const { return data_; }
    operator wchar_t*() const { return data_; }
    unsigned int length() const { return data_ ? SysStringLen(data_) : 0; }
    BSTR copy() const { return data_ ? SysAllocStringLen(data_, SysStringLen(data_)) : nullptr; }

private:
    BSTR data_ = nullptr;
};
