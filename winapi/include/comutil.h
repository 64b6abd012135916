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
    _bstr_t(const _bstr_t& other)
        : data_(other.data_ ? SysAllocStringLen(other.data_, SysStringLen(other.data_)) : nullptr)
    {
    }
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

// ---- _variant_t ----
// An owning VARIANT: texts travel as VT_BSTR, the only kind the XML calls pass.
#include <oaidl.h>

class _variant_t : public tagVARIANT {
public:
    _variant_t() noexcept { VariantInit(this); }
    _variant_t(const wchar_t* text) : _variant_t()
    {
        vt = VT_BSTR;
        bstrVal = SysAllocString(text ? text : L"");
    }
    _variant_t(const _bstr_t& text) : _variant_t(static_cast<const wchar_t*>(text)) {}
    _variant_t(const VARIANT& value) : _variant_t() { VariantCopy(this, &value); }
    _variant_t(const _variant_t& value) : _variant_t() { VariantCopy(this, &value); }
    _variant_t& operator=(const _variant_t& value)
    {
        if (this != &value) {
            VariantClear(this);
            VariantCopy(this, &value);
        }
        return *this;
    }
    ~_variant_t() { VariantClear(this); }

    void Clear() { VariantClear(this); }
};
