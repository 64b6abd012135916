/*
 * Checks how an operation frame runs a body, turns whatever it throws into a vexception with the
 * frame's record, and reports to the tracer. The helpers build the expected texts and span events
 * from the same site constants that the operations get, so both sides change together. Tests put
 * otherTranslator in force first and look for it afterwards, since a frame swaps in its own
 * translator and has to put the old one back. The same errors then go through the endings that log
 * or keep them instead of throwing. A real processor fault runs in a child process, whose result
 * is all the parent looks at.
 */
#include <gtest/gtest.h>

#include <comdef.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/crash_dump.h"
#include "core/execute_context.h"
#include "core/file.h"
#include "core/open_file_holders.h"
#include "core/operation.h"
#include "core/tracing.h"
#include "core/win32_error.h"
#include "crash_fixture.h"
#include "support/checks.h"
#include "support/child_process.h"
#include "support/machine_root.h"
#include "support/recording_tracer.h"
#include "support/span_tags.h"

namespace {

using testsupport::narrow;
// Copies char by char without a code page, so it suits only plain ASCII such as function names and
// the messages used here.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// ---- the operation and its errors ----

const operation::Site kOpen = OPERATION_SITE("Sample::open", 232, 238);
// With the argument x.txt this format has to give exactly kOpenStep; change the two together.
const wchar_t* const kOpenFormat = L"Unable to call open(%s)";
const std::wstring kOpenStep = L"Unable to call open(x.txt)";

// The record a frame adds, as the error text prints it.
std::wstring recordOf(const operation::Site& site, const std::wstring& step)
{
    // For kOpen this gives a new line with "at Unable to call open(x.txt)" followed directly by
    // "(Sample::open line N)", N being the site's ladder line.
    return L"\n   at " + step + L"(" + widen(site.name) + L" line " + std::to_wstring(site.ladderLine) + L")";
}

// The events of one failed operation in their order: the span opens, the error names the step, the
// tag tells which rung caught it, the span ends. Only the tag differs between rungs, so it is the
// one parameter.
std::vector<std::string> failedSpan(const std::string& tag)
{
    return {"span Sample::open " + std::to_string(kOpen.spanLine) + " []", "error " + narrow(kOpenStep), "tag " + tag,
            "end Sample::open"};
}

// The error starts with a trace record of its own, VFile::open, to which each frame then adds
// another.
void throwFileNotFound() { THROW_WIN32(ERROR_FILE_NOT_FOUND, L"Open file 'x.txt'", "VFile::open", 104); }

// Gives the text an error has before any frame touches it, the base to which the tests append
// records. A call that throws nothing gives an empty string, and errors other than vexception pass
// through.
std::wstring textOf(const std::function<void()>& fail)
{
    try {
        fail();
    } catch (const vexception& error) {
        return error.toString();
    }
    return std::wstring();
}

// Error details that cannot be read: converting the COM error fails with a COM error of its own.
class UnreadableErrorInfo : public IErrorInfo {
public:
    // Refuses every interface, and nulls the out pointer as COM requires of a failed query.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_UNEXPECTED;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Only counts and never deletes, because the one instance has static storage.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
    ULONG refs = 1;
};

// Has to outlive each _com_error that points to it. The case that throws it passes true, so the
// error takes a reference of its own to balance the release in its destructor.
UnreadableErrorInfo unreadableErrorInfo;

// Only its address matters: it marks the translator that was in force before an operation began.
void otherTranslator(unsigned int, EXCEPTION_POINTERS*) {}

// The setter hands back the previous translator, so reading it means swapping it out and putting
// it back. Between the two calls none is installed, so nothing there may fault.
SeTranslatorFunction currentTranslator()
{
    const SeTranslatorFunction translator = setSeTranslator(nullptr);
    setSeTranslator(translator);
    return translator;
}

struct LadderCase {
    const char* what;
    std::function<void()> fail;
    // A pointer because type_info cannot be copied; typeid objects live until the program ends.
    const std::type_info* type;  // of the error that leaves the operation
    std::wstring text;           // its full text
    std::string tag;             // the rung's span tag, as key=value
};

std::vector<LadderCase> ladderCases()
{
    const std::wstring record = recordOf(kOpen, kOpenStep);
    // Library and system messages are asked for here, not spelled out, as their wording depends on
    // the platform.
    const std::string outOfMemory = std::bad_alloc().what();
    const std::wstring fileNotFound = textOf(throwFileNotFound);
    // Copied into a string in the same statement: the message belongs to the temporary _com_error,
    // which dies at its end.
    const std::wstring denied = _com_error(E_ACCESSDENIED).ErrorMessage();
    const std::wstring failed = _com_error(E_FAIL).ErrorMessage();
    const std::wstring divided = L"C structured exception: 0xc0000094";
    // Only the vexception subclass keeps its type; all the others become a plain vexception. The
    // COM rung has its own layout, with the step on one line and the site on the next, but falls
    // back to the usual record when the conversion itself fails. Each tag holds the error's text
    // as it was before this frame added its record.
    return {
        {"std::exception", [] { throw std::bad_alloc(); }, &typeid(vexception), widen(outOfMemory) + record,
         "std::exception=" + outOfMemory},
        {"vexception subclass", throwFileNotFound, &typeid(VFileNotFoundException), fileNotFound + record,
         "vexception=" + narrow(fileNotFound)},
        {"_com_error", [] { throw _com_error(E_ACCESSDENIED); }, &typeid(vexception),
         denied + L" (COM Error 80070005)\n   at " + kOpenStep + L"\n   at (Sample::open line " +
             std::to_wstring(kOpen.ladderLine) + L")",
         "_com_error=" + narrow(denied)},
        {"_com_error whose conversion fails", [] { throw _com_error(E_FAIL, &unreadableErrorInfo, true); },
         &typeid(vexception), failed + record, "_com_error=" + narrow(failed)},
        {"cwrpexception", [] { throw cwrpexception(EXCEPTION_INT_DIVIDE_BY_ZERO); }, &typeid(vexception),
         divided + record, "cwrpexception=" + narrow(divided)},
        {"anything else", [] { throw 42; }, &typeid(vexception), L"Unexpected error" + record, "unknown=..."},
    };
}

// ---- the ladder ----

TEST(OperationLadder, EveryErrorLeavesAsAVexceptionWithTheOperationsRecord)
{
    for (const LadderCase& c : ladderCases()) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so its events hold this one operation and nothing from the
        // round before.
        testsupport::RecordingTracer spans;
        SETranslatorGuard outer(otherTranslator);
        try {
            operation::rethrow(
                kOpen, [&] { c.fail(); }, kOpenFormat, L"x.txt");
            ADD_FAILURE() << "no exception";
        } catch (const vexception& error) {
            // typeid of a reference gives the dynamic type, so a subclass that had been sliced to
            // vexception would show here.
            EXPECT_EQ(*c.type, typeid(error));
            EXPECT_EQ(c.text, error.toString());
        }
        EXPECT_EQ(failedSpan(c.tag), spans.events);
        // The old translator has to be back even though the frame was left by an exception.
        EXPECT_EQ(otherTranslator, currentTranslator());
    }
}

TEST(OperationLadder, NestedFramesGiveTheThrowSiteThenEachFramesRecordInnermostFirst)
{
    testsupport::RecordingTracer spans;
    // Both sites carry the same function name; their lines and the step's label, shown in brackets
    // in the span, tell them apart.
    const operation::Site outer = OPERATION_SITE("Sample::run", 30, 38);
    const operation::Site step = OPERATION_STEP_SITE("Sample::run", "Execute command", 514, 585);
    const auto error = testsupport::thrown<VFileNotFoundException>([&] {
        operation::rethrow(
            outer,
            [&] {
                operation::rethrow(
                    step, [] { throwFileNotFound(); }, L"Unable to call step(%d)", 2);
            },
            L"Unable to call run(%s)", L"x");
    });
    if (error) {
        // Three records: the throw site, the inner step and the outer run. The assertion guards
        // the iterator, which moves on below without checking for the end.
        ASSERT_EQ(3u, error->trace.size());
        auto record = error->trace.begin();
        EXPECT_EQ("VFile::open", record->function);
        ++record;
        EXPECT_EQ(L"Unable to call step(2)", record->context);
        EXPECT_EQ(step.ladderLine, record->line);
        ++record;
        EXPECT_EQ(L"Unable to call run(x)", record->context);
        EXPECT_EQ(outer.ladderLine, record->line);
    }
    const std::wstring thrown = textOf(throwFileNotFound);
    // The inner span ends before the outer one reports its error. The outer tag already contains
    // the inner record but not its own, because a frame tags the text it received and adds its
    // record afterwards.
    const std::vector<std::string> expected = {
        "span Sample::run " + std::to_string(outer.spanLine) + " []",
        "span Sample::run " + std::to_string(step.spanLine) + " [Execute command]",
        "error Unable to call step(2)",
        "tag vexception=" + narrow(thrown),
        "end Sample::run",
        "error Unable to call run(x)",
        "tag vexception=" + narrow(thrown + recordOf(step, L"Unable to call step(2)")),
        "end Sample::run",
    };
    EXPECT_EQ(expected, spans.events);
}

// ---- endings ----

TEST(OperationEndings, LogWritesOneMessageAtItsLevelAndReturnsTheFailure)
{
    testsupport::RecordingTracer spans;
    crashtest::LogRecorder log;
    SETranslatorGuard outer(otherTranslator);
    // The log gets the text with the frame's record added, while the span tag checked below holds
    // the text without it.
    const std::wstring logged = textOf(throwFileNotFound) + recordOf(kOpen, kOpenStep);

    EXPECT_FALSE(operation::log(
        kOpen, LogManager::Warning, [] { throwFileNotFound(); }, kOpenFormat, L"x.txt"));
    EXPECT_EQ(otherTranslator, currentTranslator());
    EXPECT_EQ(failedSpan("vexception=" + narrow(textOf(throwFileNotFound))), spans.events);
    spans.events.clear();
    // On failure the caller gets the fallback, here -1. The return after the throw is never
    // reached.
    EXPECT_EQ(-1, operation::logOr(
                      kOpen, LogManager::Warning, -1,
                      []() -> int {
                          throwFileNotFound();
                          return 1;
                      },
                      kOpenFormat, L"x.txt"));
    EXPECT_EQ(otherTranslator, currentTranslator());
    // Two failing calls, one entry each, in call order: no rung may log on its own besides the
    // ending.
    const std::vector<std::pair<int, std::wstring>> expected = {{LogManager::Warning, logged},
                                                                {LogManager::Warning, logged}};
    EXPECT_EQ(expected, log.entries());

    // Success logs nothing and hands back the body's result.
    log.clear();
    EXPECT_TRUE(operation::log(
        kOpen, LogManager::Warning, [] {}, kOpenFormat, L"x.txt"));
    // The body's 7 differs from the fallback -1, so the test can tell which of the two came back.
    EXPECT_EQ(7, operation::logOr(
                     kOpen, LogManager::Warning, -1, [] { return 7; }, kOpenFormat, L"x.txt"));
    EXPECT_TRUE(log.entries().empty());
}

TEST(OperationEndings, KeepStoresTheFullTextInsteadOfThrowing)
{
    SETranslatorGuard outer(otherTranslator);
    // The marker shows that success leaves the string alone; a failure replaces it instead of
    // appending to it.
    std::wstring kept = L"untouched";
    EXPECT_TRUE(operation::keep(
        kOpen, kept, [] {}, kOpenFormat, L"x.txt"));
    EXPECT_EQ(L"untouched", kept);
    EXPECT_FALSE(operation::keep(
        kOpen, kept, [] { throw 42; }, kOpenFormat, L"x.txt"));
    EXPECT_EQ(L"Unexpected error" + recordOf(kOpen, kOpenStep), kept);
    EXPECT_EQ(otherTranslator, currentTranslator());
}

TEST(OperationEndings, LadderOutsideAFrameLogsEachRungWithItsOwnLine)
{
    // The positions are the rungs in order: std::exception, vexception, _com_error, cwrpexception
    // and anything else. Five different numbers let the line in the log tell which rung wrote it.
    const operation::RungLines lines{745, 749, 753, 757, 761};
    const struct {
        std::function<void()> fail;
        int line;
    } cases[] = {
        {[] { throw std::bad_alloc(); }, 745},
        {throwFileNotFound, 749},
        {[] { throw _com_error(E_ACCESSDENIED); }, 753},
        {[] { throw cwrpexception(EXCEPTION_INT_DIVIDE_BY_ZERO); }, 757},
        {[] { throw 42; }, 761},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        crashtest::LogRecorder log;
        try {
            c.fail();
        } catch (...) {
            // Has to be called inside the handler: it is not given the error, so it can reach it
            // only as the exception currently being handled.
            operation::logCaught(L"Unable to call dump(x)", "Sample::dump", lines, LogManager::Warning);
        }
        ASSERT_EQ(1u, log.entries().size());
        EXPECT_EQ(LogManager::Warning, log.entries()[0].first);
        // The COM rung's step stands in its message; every other rung's in the record.
        const std::wstring text = log.entries()[0].second;
        const std::wstring last = L"(Sample::dump line " + std::to_wstring(c.line) + L")";
        EXPECT_TRUE(testsupport::endsWith(text, last)) << narrow(text);
        EXPECT_NE(std::wstring::npos, text.find(L"\n   at Unable to call dump(x)"));
    }
}

// ---- success ----

TEST(OperationSpans, OnlyAnActiveSpanWhoseBodyRanToItsEndIsTaggedIfError)
{
    struct Case {
        const char* what;
        bool active;
        // Stores the translator seen inside the body in its argument, so that the loop can check
        // it after the operation has ended.
        std::function<int(SeTranslatorFunction&)> run;  // the operation's result
        bool tagged;
    };
    // Returns whatever rethrow returns, which is nothing for a void body; such cases return 7
    // themselves.
    const auto run = [](auto body) { return operation::rethrow(kOpen, body, kOpenFormat, L"x.txt"); };
    // With an active span, a void body gets the tag by itself, whereas a body with a result gets
    // it only by wrapping the result in tagged. A plain 7 counts as leaving from inside, like
    // untagged. An inactive span gets no tag either way.
    const Case cases[] = {
        {"void body", true,
         [&](SeTranslatorFunction& in) {
             run([&] { in = currentTranslator(); });
             return 7;
         },
         true},
        {"body that returns its result", true,
         [&](SeTranslatorFunction& in) {
             return run([&] {
                 in = currentTranslator();
                 return 7;
             });
         },
         false},
        {"result computed to the end", true,
         [&](SeTranslatorFunction& in) {
             return run([&] {
                 in = currentTranslator();
                 return operation::tagged(7);
             });
         },
         true},
        {"void body that leaves from inside", true,
         [&](SeTranslatorFunction& in) {
             run([&] {
                 in = currentTranslator();
                 return operation::untagged();
             });
             return 7;
         },
         false},
        {"result handed back untagged", true,
         [&](SeTranslatorFunction& in) {
             return run([&] {
                 in = currentTranslator();
                 return operation::untagged(7);
             });
         },
         false},
        {"inactive span", false,
         [&](SeTranslatorFunction& in) {
             run([&] { in = currentTranslator(); });
             return 7;
         },
         false},
        {"inactive span, tagged result", false,
         [&](SeTranslatorFunction& in) {
             return run([&] {
                 in = currentTranslator();
                 return operation::tagged(7);
             });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An inactive span still records its start and end; just the tag is missing.
        testsupport::RecordingTracer spans(c.active);
        SETranslatorGuard outer(otherTranslator);
        SeTranslatorFunction inside = nullptr;
        // Each case yields 7, which shows that the wrappers are taken off again and do not change
        // the result.
        EXPECT_EQ(7, c.run(inside));
        // Inside the body the frame's own translator is in force; the next line checks that the
        // outer one is back.
        EXPECT_EQ(seTranslator, inside);
        EXPECT_EQ(otherTranslator, currentTranslator());
        std::vector<std::string> expected = {"span Sample::open " + std::to_string(kOpen.spanLine) + " []"};
        if (c.tagged)
            expected.push_back("tag if_error=" + narrow(kOpenStep));
        expected.push_back("end Sample::open");
        EXPECT_EQ(expected, spans.events);
    }
}

TEST(OperationSpans, EveryEndingTakesTheBodysTagAndResult)
{
    // One recorder collects all three operations in a row: two events for the untagged one and
    // three for each tagged one, eight in all.
    testsupport::RecordingTracer spans;
    std::wstring kept;
    EXPECT_TRUE(operation::log(
        kOpen, LogManager::Error, [] { return operation::untagged(); }, kOpenFormat, L"x.txt"));
    EXPECT_TRUE(operation::keep(
        kOpen, kept, [] { return operation::tagged(); }, kOpenFormat, L"x.txt"));
    EXPECT_EQ(std::wstring(L"found"),
              operation::logOr(
                  kOpen, LogManager::Error, std::wstring(), [] { return operation::tagged(std::wstring(L"found")); },
                  kOpenFormat, L"x.txt"));
    const std::string span = "span Sample::open " + std::to_string(kOpen.spanLine) + " []";
    const std::string tag = "tag if_error=" + narrow(kOpenStep);
    EXPECT_EQ((std::vector<std::string>{span, "end Sample::open", span, tag, "end Sample::open", span, tag,
                                        "end Sample::open"}),
              spans.events);
}

// Goes through real core functions instead of sample bodies, to check which of them end with a
// tagged result.
TEST(OperationSpans, CoreOperationsTagTheirSuccessAsTheyEnd)
{
    testsupport::TempDir dir;
    const std::wstring path = dir.winPath() + L"\\held.txt";
    VFile::writeAll(path, "x", true);
    const struct {
        const char* what;
        std::function<void()> run;
        // Joined as name, line, label in brackets, a colon and then the tags; nothing after the
        // colon means no tag.
        std::string span;  // its first span and the tags it got
    } cases[] = {
        // The lookup computes its result to the end of its body.
        {"holder lookup", [&] { RunTime::getProccessesByOpenedFile(path); },
         "RunTime::getProccessesByOpenedFiles 477 []: if_error=Unable to call getProccessesByOpenedFiles(" +
             narrow(path) + ")"},
        // The path resolution and its worker hand their results back from inside.
        {"path of a handle",
         [&] {
             UniqueHandle file(
                 CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
             // A failed assertion leaves only this lambda, so the span checks after the call still
             // run.
             ASSERT_TRUE(file);
             EXPECT_FALSE(RunTime::GetFilePathByHandle(file.get()).empty());
         },
         "RunTime::`anonymous-namespace'::GetFilePathByHandle 457 []:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingTracer spans;
        c.run();
        const std::vector<std::string> tags = testsupport::tagsBySpan(spans.events);
        ASSERT_FALSE(tags.empty());
        // The first entry belongs to the function under test; later ones come from the frames
        // beneath it.
        EXPECT_EQ(c.span, tags.front());
        // The resolution's worker thread hands its exit code back from inside its frames too.
        for (const std::string& span : tags) {
            const bool worker = span.find("Thread::execute 416") != std::string::npos ||
                                span.rfind("vthreadexec::_start_address", 0) == 0;
            EXPECT_FALSE(worker && span.find("if_error") != std::string::npos) << span;
        }
    }
}

// ---- a processor fault in the body (child process) ----

// The sanitizers would report the access before the processor does.
__attribute__((noinline, no_sanitize("address", "undefined"))) int readNull()
{
    // Both volatiles count: the one on the pointer keeps the compiler from knowing that it is
    // null, the one on the int makes it carry out the read.
    volatile int* volatile pointer = nullptr;
    return *pointer;
}

TEST(OperationChild, NullPointerAccess)
{
    // In an ordinary run this returns at once and passes; the fault happens only when the parent
    // test starts it as a child.
    if (!testsupport::isChildTest("OperationChild.NullPointerAccess"))
        return;
    try {
        operation::rethrow(
            kOpen, [] { readNull(); }, kOpenFormat, L"x.txt");
        ADD_FAILURE() << "no exception";
    } catch (const vexception& error) {
        EXPECT_EQ(typeid(vexception), typeid(error));
        // The fault reaches the body as a structured exception and has to come out like any other
        // error: 0xc0000005 is the access violation code, followed by the usual record.
        EXPECT_EQ(L"C structured exception: 0xc0000005" + recordOf(kOpen, kOpenStep), error.toString());
    }
}

// The dump the translator writes on the way is the crash-dump tests' concern: a full dump takes
// Wine many seconds.
TEST(OperationFault, NullPointerAccessFailsTheOperation)
{
    // The checks are made in the child, so here a result of 0 is what says they passed.
    EXPECT_EQ(0, crashtest::runFaultChild("OperationChild.NullPointerAccess"));
}

}  // namespace
