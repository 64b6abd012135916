// Counted interface pointers as the platform's C++ support library shapes them.
#pragma once

#include <comdef.h>
#include <objbase.h>

#include <utility>

// Ties an interface to its IID, the part of the pointer type that QueryInterface needs.
template <typename Interface, const IID* piid>
struct _com_IIID {
    typedef Interface* Pointer;
    typedef Interface Interface_t;
    static const IID& GetIID() noexcept { return *piid; }
};

template <typename Traits>
class _com_ptr_t {
public:
    typedef typename Traits::Interface_t Interface;

    _com_ptr_t() noexcept = default;
    _com_ptr_t(std::nullptr_t) noexcept {}
    // Takes a reference of its own unless told to adopt the caller's.
    _com_ptr_t(Interface* p, bool addRef = true) noexcept : p_(p)
    {
        if (p_ && addRef)
            p_->AddRef();
    }
    _com_ptr_t(const _com_ptr_t& other) noexcept : _com_ptr_t(other.p_) {}
    _com_ptr_t(_com_ptr_t&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    _com_ptr_t& operator=(_com_ptr_t other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~_com_ptr_t() { Release(); }

    // Creates the object of a class id and asks it for this interface.
    HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) noexcept
    {
        Release();
        return CoCreateInstance(clsid, outer, context, Traits::GetIID(), reinterpret_cast<void**>(&p_));
    }

    void Attach(Interface* p) noexcept
    {
        Release();
        p_ = p;
    }
    Interface* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Release() noexcept
    {
        if (Interface* p = std::exchange(p_, nullptr))
            p->Release();
    }

    Interface* GetInterfacePtr() const noexcept { return p_; }
    Interface** operator&() noexcept
    {
        Release();
        return &p_;
    }
    Interface* operator->() const
    {
        if (!p_)
            _com_issue_error(E_POINTER);
        return p_;
    }
    operator Interface*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    Interface* p_ = nullptr;
};

#define _COM_SMARTPTR_TYPEDEF(Interface, iid) typedef _com_ptr_t<_com_IIID<Interface, &(iid)>> Interface##Ptr
