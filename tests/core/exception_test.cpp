/*
 * Checks the text, the trail of trace points and the C++ type of the program's exceptions, and how
 * a COM error is turned into one of them. FakeErrorInfo and FakeDotNetException stand in for the
 * COM side: a test builds them on the stack, hands the error info to a _com_error, and the
 * vexception constructor queries it while composing its message. Both fakes count references
 * without deleting themselves, so a count back at 1 shows that the conversion released what it
 * took. Expected texts are spelled out in full, down to the line breaks and the line numbers at
 * the throw sites.
 */
#include <gtest/gtest.h>

#include <comdef.h>

#include <functional>
#include <string>

#include "core/directory.h"
#include "core/environment.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/win32_error.h"
#include "support/checks.h"

namespace {

// FakeErrorInfo hands out its interop object for this IID alone, so the interop texts below appear
// only if the conversion queries with the same value.
constexpr IID kIID_DotNetException = {0xB36B5C63, 0x42EF, 0x38BC, {0xA0, 0x7E, 0x0B, 0x34, 0xC9, 0x8F, 0x16, 0x4A}};

// The .NET exception interface as a COM peer exposes it: ToString follows the dispatch slots.
class FakeDotNetException : public IDispatch {
public:
    explicit FakeDotNetException(std::wstring text) : text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    // IUnknown has three methods and IDispatch adds four, so this first new virtual takes slot 7,
    // counted from zero. A caller that knows just the interface layout finds it by that position:
    // another virtual declared before it would move it.
    virtual HRESULT STDMETHODCALLTYPE get_ToString(BSTR* value)
    {
        *value = SysAllocString(text_.c_str());
        return S_OK;
    }
    // Starts at 1 for the test's own reference; balanced AddRef and Release calls bring it back
    // there.
    ULONG refs = 1;

private:
    std::wstring text_;
};

class FakeErrorInfo : public IErrorInfo {
public:
    // The interop pointer is borrowed and must outlive this object; null means an ordinary COM
    // error. queryResult is the answer to a query that finds nothing, E_NOINTERFACE being the
    // normal one.
    FakeErrorInfo(std::wstring description, FakeDotNetException* interop, HRESULT queryResult = E_NOINTERFACE)
        : description_(std::move(description)), interop_(interop), queryResult_(queryResult)
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        *out = nullptr;
        if (riid == kIID_DotNetException && interop_) {
            // By COM rule a pointer handed out carries a reference that the caller releases; the
            // tests check that the count returns to 1.
            interop_->AddRef();
            *out = interop_;
            return S_OK;
        }
        return queryResult_;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    // An empty description becomes a null BSTR with S_OK: the call succeeds and still has nothing
    // to tell.
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* value) override
    {
        *value = description_.empty() ? nullptr : SysAllocString(description_.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
    ULONG refs = 1;

private:
    std::wstring description_;
    FakeDotNetException* interop_;
    HRESULT queryResult_;
};

// ErrorMessage returns a pointer into the local error object, so the text is copied into the
// result before that object is destroyed.
std::wstring systemText(HRESULT hr)
{
    _com_error error(hr);
    return error.ErrorMessage();
}

TEST(ExceptionText, MessageAlonePrintsExactlyTheMessage) { EXPECT_EQ(vexception(L"plain").toString(), L"plain"); }

TEST(ExceptionText, RecordsPrintInTrailOrderThrowSiteFirst)
{
    // The constructor's record prints first and added ones follow. A context stands right before
    // the parenthesis, and an empty one leaves nothing there.
    vexception e(L"Access is denied.", TracePoint(L"", "RunTime::uniqueName", 311));
    e.addTracePoint(TracePoint(L"Unable to call RenameDir(a, b)", "RunTime::renameDir", -7));
    EXPECT_EQ(e.toString(),
              L"Access is denied.\n   at (RunTime::uniqueName line 311)"
              L"\n   at Unable to call RenameDir(a, b)(RunTime::renameDir line -7)");
}

TEST(ExceptionText, CopyDuplicatesMessageAndTrail)
{
    vexception original(L"m", TracePoint(L"", "f", 1));
    vexception copy = original;
    // The original grows after the copy was made; a shared trail would show two records in the
    // copy.
    original.addTracePoint(TracePoint(L"c", "g", 2));
    EXPECT_EQ(copy.trace.size(), 1u);
    EXPECT_EQ(copy.toString(), L"m\n   at (f line 1)");
}

TEST(ExceptionText, StructuredExceptionCodeInLowerCaseHex)
{
    // The code is printed without padding, so zero gives 0x0 and not eight digits.
    EXPECT_EQ(cwrpexception(0xC0000005).toString(), L"C structured exception: 0xc0000005");
    EXPECT_EQ(cwrpexception(0).toString(), L"C structured exception: 0x0");
}

TEST(ExceptionFamily, ThrowSitesPrintTheLinesThatTheLogsKnow)
{
    // The line numbers belong to the expected texts, so changing the number given at a throw site
    // breaks its case here.
    const struct {
        std::function<void()> call;
        std::wstring text;
    } cases[] = {
        {[] { VEnvironmentVariables().parse(nullptr); },
         L"Parameter is null\n   at (VEnvironmentVariables::load line 21)"},
        {[] { VDirectory::createDirectory(L""); },
         L"Unable to create directory with wrong name\n   at (VDirectory::createDirectory line 100)"},
        {[] { formatString(L"", 1); }, L"_scwprintf() failed: invalid arguments\n   at (getFormatStringSize line 602)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        if (const auto e = testsupport::thrown<vexception>(c.call)) {
            EXPECT_EQ(e->toString(), c.text);
        }
    }
}

TEST(ExceptionFamily, RethrownDerivedClassKeepsItsTypeAndGainsARecord)

{
    try {
        try {
            THROW_WIN32(ERROR_FILE_NOT_FOUND, L"open", "VFile::open", 104);
        } catch (vexception& e) {
            e.addTracePoint(TracePoint(L"Unable to call open(x)", "Caller::run", 10));
            // A bare throw passes on the same object, with its derived type and the record just
            // added. Throwing e by name would copy it as a vexception, and the outer handler would
            // no longer match.
            throw;
        }
    } catch (const VFileNotFoundException& e) {
        // One record comes from THROW_WIN32 and one from the inner handler.
        ASSERT_EQ(e.trace.size(), 2u);
        EXPECT_EQ(e.trace.back().context, L"Unable to call open(x)");
        EXPECT_EQ(e.code, 2u);
        return;
    }
    FAIL() << "VFileNotFoundException was not caught";
}

TEST(ExceptionFamily, OutOfMemoryIsAPlainExceptionWithoutTrail)
{
    try {
        throwOutOfMemory();
    } catch (const vosexception&) {
        FAIL() << "must not be a vosexception";
    } catch (const vexception& e) {
        EXPECT_TRUE(e.trace.empty());
        EXPECT_EQ(e.message, win32ErrorText(ERROR_OUTOFMEMORY, nullptr));
    }
}

TEST(ComErrorConversion, WithoutErrorInfoUsesSystemTextAndTag)
{
    vexception e(_com_error(E_ACCESSDENIED), L"Unable to call step()", "Owner::step", 42);
    // The context goes into the message as a line of its own, which is why the record checked
    // below has an empty one and keeps just function and line.
    EXPECT_EQ(e.message, systemText(E_ACCESSDENIED) + L" (COM Error 80070005)\n   at Unable to call step()");
    ASSERT_EQ(e.trace.size(), 1u);
    EXPECT_EQ(e.trace.front().context, L"");
    EXPECT_EQ(e.trace.front().function, "Owner::step");
    EXPECT_EQ(e.trace.front().line, 42);
}

TEST(ComErrorConversion, DescriptionIsAppended)
{
    FakeErrorInfo info(L"bad thing", nullptr);
    // With true the _com_error adds a reference of its own and gives it back when destroyed. With
    // false it would give back the test's reference, and the count would end at 0.
    vexception e(_com_error(E_FAIL, &info, true), L"ctx", "f", 1);
    EXPECT_EQ(e.message, systemText(E_FAIL) + L" (COM Error 80004005, Description: bad thing)\n   at ctx");
    EXPECT_EQ(info.refs, 1u) << "every reference taken is released";
}

TEST(ComErrorConversion, InteropErrorReadsToStringOnlyWithDescription)
{
    FakeDotNetException interop(L"System.Exception: boom");
    FakeErrorInfo described(L"boom", &interop);
    // The description "boom" only opens the way: the message shows the longer ToString text in its
    // place.
    vexception e(_com_error(E_FAIL, &described, true), L"ctx", "f", 1);
    EXPECT_EQ(e.message,
              systemText(E_FAIL) + L" (COM Interop Error 80004005, Description: System.Exception: boom)\n   at ctx");

    // Without a description ToString is not read, yet the error still counts as an interop one.
    FakeErrorInfo silent(L"", &interop);
    vexception quiet(_com_error(E_FAIL, &silent, true), L"ctx", "f", 1);
    EXPECT_EQ(quiet.message, systemText(E_FAIL) + L" (COM Interop Error 80004005)\n   at ctx");
    EXPECT_EQ(interop.refs, 1u);
}

TEST(ComErrorConversion, FailingInterfaceQueryRaisesANewComError)
{
    // Unlike E_NOINTERFACE, which just means no interop object, this result is a real failure. It
    // leaves the constructor as a _com_error carrying the new code instead of E_FAIL.
    FakeErrorInfo info(L"x", nullptr, E_UNEXPECTED);
    try {
        vexception e(_com_error(E_FAIL, &info, true), L"ctx", "f", 1);
        FAIL() << "expected _com_error";
    } catch (const _com_error& error) {
        EXPECT_EQ(error.Error(), E_UNEXPECTED);
    }
}

TEST(ComErrorConversion, UnknownHResultTexts)
{
    // Codes from 0x80040200 upward are shown by their distance from that base: 0x80040205 -
    // 0x80040200 = 5. A code the system has no text for is printed in upper-case hex.
    EXPECT_EQ(systemText(static_cast<HRESULT>(0x80040205u)), L"IDispatch error #5");
    EXPECT_EQ(systemText(static_cast<HRESULT>(0x8123ABCDu)), L"Unknown error 0x8123ABCD");
}

}  // namespace
