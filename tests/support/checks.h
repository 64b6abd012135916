// Small checks that many tests share.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace testsupport {

// Text for test messages and file names; every character is cut to its low byte.
inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Whether the Windows build runs under Wine, for the tests that skip where Wine lacks a behaviour.
inline bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Cases of a table that a platform cannot run, each with its reason: the rest of the table runs,
// then SKIP_LEFT_OUT ends the test as a skip that names them.
class LeftOut {
public:
    void add(const std::string& what, const std::string& reason)
    {
        text_ += (text_.empty() ? "" : "; ") + what + ": " + reason;
    }
    bool empty() const { return text_.empty(); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

#define SKIP_LEFT_OUT(leftOut)                                                            \
    do {                                                                                  \
        if (!(leftOut).empty())                                                           \
            GTEST_SKIP() << "left out where the platform lacks it: " << (leftOut).text(); \
    } while (false)

inline bool endsWith(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A copy, as class E, of the exception of that class that the action throws; a test failure,
// and nothing, when it throws none. An exception of another class passes on to the test. Tests
// of the most-derived class catch it themselves: the copy has the class E.
template <typename E, typename Action>
std::optional<E> thrown(Action&& action)
{
    try {
        action();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "no exception";
    return std::nullopt;
}

}  // namespace testsupport
