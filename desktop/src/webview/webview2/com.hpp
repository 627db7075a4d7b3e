#pragma once
// Small COM helpers for the WebView2 backend: event and completion handlers made from lambdas,
// and strings the engine hands out.

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows/win32.hpp"

namespace vantrel::webview::com {

// A COM object implementing one handler interface `I` whose Invoke takes `A...`.
template <class I, class... A>
class Handler final : public I {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(I))) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_ ? fn_(args...) : S_OK; }

private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> fn_;
};

// Owns one reference to a COM object.
template <class T>
class Ptr {
public:
    Ptr() = default;
    explicit Ptr(T* p) : p_(p) {}  // takes a reference the caller owns
    Ptr(const Ptr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    Ptr& operator=(Ptr o) {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ptr() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    // Shares an object the caller does not own.
    static Ptr share(T* p) {
        if (p) p->AddRef();
        return Ptr(p);
    }

private:
    T* p_ = nullptr;
};

// Takes a string the engine allocated with CoTaskMemAlloc: UTF-8, and the memory freed.
inline std::string take_string(LPWSTR text) {
    std::string out = text ? platform::win32::narrow(text) : std::string();
    ::CoTaskMemFree(text);
    return out;
}

inline std::string hresult_text(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
}

}  // namespace vantrel::webview::com
