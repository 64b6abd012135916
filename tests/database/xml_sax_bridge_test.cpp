// The SAX bridge against the platform's reader: events in document order, attributes by local
// name, callback failures carried back as the parse's error, hostile documents refused.
#include <gtest/gtest.h>

#include <comdef.h>
#include <objbase.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/log_manager.h"
#include "database/sax_bridge.h"
#include "panel_stub.h"
#include "support/checks.h"
#include "support/machine_root.h"

namespace {

// Whether the platform's reader is Wine's own: it accepts DTDs, describes no error, reports no
// processing instruction and reads a character reference to CR as a line feed. Decided at run
// time: the same Windows build meets Windows' reader on Windows.
bool wineReader() { return testsupport::underWine(); }

// The reader passes characters with a count and no promised terminator, so the length decides; the
// copy also outlives the callback that got the pointer.
std::wstring text(const wchar_t* chars, int length) { return std::wstring(chars, static_cast<size_t>(length)); }

// Records every event it hears, and throws from startElement of one element when asked.
class Recorder : public ContentHandlerWrapper {
public:
    void startDocument() override { events.push_back(L"startDocument"); }
    void endDocument() override { events.push_back(L"endDocument"); }
    void startPrefixMapping(const wchar_t* prefix, int prefixLength, const wchar_t* uri, int uriLength) override
    {
        events.push_back(L"prefix " + text(prefix, prefixLength) + L"=" + text(uri, uriLength));
    }
    // Asks every element for the same three names under the empty namespace. The brackets make an
    // empty answer visible, and a missing attribute reads just like an empty one.
    void startElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                      const wchar_t* qName, int qNameLength, MSXML2::ISAXAttributes* attributes) override
    {
        const std::wstring local = text(localName, localNameLength);
        events.push_back(L"start {" + text(uri, uriLength) + L"}" + local + L" " + text(qName, qNameLength) + L" a=[" +
                         getAttributeValue(attributes, L"a", L"") + L"] empty=[" +
                         getAttributeValue(attributes, L"empty", L"") + L"] absent=[" +
                         getAttributeValue(attributes, L"absent", L"") + L"]");
        // The event is stored before the throw, so the failing element still ends the list. An
        // empty failOn matches no element, since element names are never empty.
        if (local == failOn)
            throw std::runtime_error("x");
    }
    void endElement(const wchar_t*, int, const wchar_t* localName, int localNameLength, const wchar_t*, int) override
    {
        events.push_back(L"end " + text(localName, localNameLength));
    }
    // A reader may deliver one run of text in several calls, split at references or CDATA
    // sections; joining the pieces makes the result independent of the cuts.
    void characters(const wchar_t* chars, int length) override { characterData += text(chars, length); }
    void processingInstruction(const wchar_t* target, int targetLength, const wchar_t* data, int dataLength) override
    {
        events.push_back(L"pi " + text(target, targetLength) + L" " + text(data, dataLength));
    }

    std::vector<std::wstring> events;
    std::wstring characterData;
    std::wstring failOn;
};

class SaxBridge : public testing::Test {
protected:
    // COM is counted per thread, so a test that changes the count must restore it before TearDown
    // gives it back.
    void SetUp() override { CoInitialize(nullptr); }
    void TearDown() override { CoUninitialize(); }

    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of its
    // statement, so the file is complete before its path is used. The name is widened byte by byte
    // and must be ASCII.
    std::wstring write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir.path() + "/" + name, std::ios::binary) << bytes;
        return dir.winPath() + L"\\" + std::wstring(name.begin(), name.end());
    }

    testsupport::TempDir dir;
};

TEST_F(SaxBridge, ReportsEventsInDocumentOrderWithAttributesByLocalName)
{
    Recorder handler;
    // The text of p:item arrives as t, a carriage return, the euro sign from its three UTF-8 bytes
    // and the CDATA content taken literally. A carriage return written as a reference escapes the
    // normalisation a literal one undergoes.
    handler.parseURL(write("doc.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<root xmlns:p=\"urn:p\" a=\"1\"><?go now?>"
                           "<p:item p:a=\"&lt;&amp;\xC3\xA9\" empty=\"\">t&#13;\xE2\x82\xAC<![CDATA[<x>]]></p:item>"
                           "</root>"));
    std::vector<std::wstring> expected = {
        L"startDocument",
        L"prefix p=urn:p",
        L"start {}root root a=[1] empty=[] absent=[]",
        L"pi go now",
        // A namespaced attribute is not found under the empty namespace.
        L"start {urn:p}item p:item a=[] empty=[] absent=[]",
        L"end item",
        L"end root",
        L"endDocument",
    };
    testsupport::LeftOut leftOut;
    if (wineReader()) {
        // Index 3 is the processing instruction; when an event is added ahead of it in the list,
        // this position has to move too.
        expected.erase(expected.begin() + 3);
        leftOut.add("the processing instruction", "Wine's XML reader reports none");
        leftOut.add("the character reference to CR", "Wine's XML reader reads it as a line feed");
    }
    EXPECT_EQ(handler.events, expected);
    EXPECT_EQ(handler.characterData, wineReader() ? L"t\n\u20AC<x>" : L"t\r\u20AC<x>");
    EXPECT_TRUE(handler.errorText.empty());
    SKIP_LEFT_OUT(leftOut);
}

// The three elements give three values in order: the long one of r, nothing for the first e, an
// empty one for the second. Missing and empty both come back as an empty string.
TEST_F(SaxBridge, AttributeValuesAreWholeAndAbsentOnesEmpty)
{
    struct Reader : ContentHandlerWrapper {
        void startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int,
                          MSXML2::ISAXAttributes* attributes) override
        {
            values.push_back(getAttributeValue(attributes, L"v", L""));
        }
        std::vector<std::wstring> values;
    } handler;
    handler.parseURL(write("attr.xml", "<r v=\"line1&#10;line2 &quot;q&quot; \xF0\x9F\x98\x80\"><e/><e v=\"\"/></r>"));
    ASSERT_EQ(handler.values.size(), 3u);
    // The reference to character 10 survives as a line feed, where a literal line break in an
    // attribute would become a space. The last four bytes form one character, U+1F600.
    EXPECT_EQ(handler.values[0], L"line1\nline2 \"q\" \U0001F600");
    EXPECT_EQ(handler.values[1], L"");
    EXPECT_EQ(handler.values[2], L"");
}

// Follows a failure through the layers: startElement throws for the second child, raw_startElement
// turns that into error text and a failing result, the reader stops, and parseURL throws the
// stored text instead of a bare code.
TEST_F(SaxBridge, CallbackFailureBecomesTheParseError)
{
    Recorder handler;
    handler.failOn = L"second";
    try {
        handler.parseURL(write("fail.xml", "<root><first/><second/><third/></root>"));
        FAIL() << "parse succeeded";
    } catch (const vexception& e) {
        EXPECT_EQ(e.message.rfind(L"x", 0), 0u) << e.message;
        // The match stops just before the line number, so edits to the bridge's source do not
        // break this check.
        EXPECT_NE(e.message.find(L"\n   at Unable to start element(ContentHandlerWrapper::raw_startElement line "),
                  std::wstring::npos)
            << e.message;
        EXPECT_EQ(e.message, handler.errorText);
        ASSERT_FALSE(e.trace.empty());
        EXPECT_EQ(e.trace.back().function, "ContentHandlerWrapper::parseURL");
        EXPECT_TRUE(e.trace.back().context.empty());
    }
    // The reader stopped at the failing element: nothing after it was reported.
    EXPECT_EQ(handler.events.back(), L"start {}second second a=[] empty=[] absent=[]");
}

// Calls the raw entry points directly, without a reader, so that each result can be seen: S_OK
// before the failure, E_FAIL from the failing call and from those after it.
TEST_F(SaxBridge, OneFailureMakesEveryLaterEntryPointFailAndTheLatestTextWins)
{
    struct Failing : ContentHandlerWrapper {
        void startDocument() override { throw vexception(L"first failure"); }
        // An int is no std::exception, so E_FAIL here shows that even such a throw is stopped
        // inside the COM method.
        void endDocument() override { throw 42; }
    } handler;
    EXPECT_EQ(handler.raw_characters(L"a", 1), S_OK);
    EXPECT_EQ(handler.raw_startDocument(), E_FAIL);
    EXPECT_EQ(handler.errorText.rfind(L"first failure", 0), 0u);
    // A callback that succeeds still answers E_FAIL after a failure.
    EXPECT_EQ(handler.raw_characters(L"a", 1), E_FAIL);
    EXPECT_EQ(handler.raw_endDocument(), E_FAIL);
    EXPECT_EQ(handler.errorText.find(L"first failure"), std::wstring::npos);
    EXPECT_NE(handler.errorText.find(L"Unable to end document(ContentHandlerWrapper::raw_endDocument line "),
              std::wstring::npos)
        << handler.errorText;
}

TEST_F(SaxBridge, AnswersOnlyItsOwnInterfacesAndCountsNothing)
{
    ContentHandlerWrapper handler;
    // Starts non-null, so the null check below proves that a refused query resets the pointer.
    void* out = &handler;
    EXPECT_EQ(handler.QueryInterface(MSXML2::IID_ISAXXMLReader, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(handler.QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(static_cast<MSXML2::ISAXContentHandler*>(&handler)));
    EXPECT_EQ(handler.QueryInterface(MSXML2::IID_ISAXContentHandler, &out), S_OK);
    // Each pass releases once more than it adds, three too many by the end, yet the answer stays
    // 1: the handler lives on the stack and its scope ends it, not a count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(handler.AddRef(), 1u);
        EXPECT_EQ(handler.Release(), 1u);
        EXPECT_EQ(handler.Release(), 1u);
    }
    // The base ignores every event of a well-formed document.
    handler.parseURL(write("any.xml", "<a xmlns='urn:x'><b c='d'>text<?pi x?></b><!-- c --></a>"));
    EXPECT_TRUE(handler.errorText.empty());
}

// The whole text of a parse error: the code alone, in upper-case hexadecimal, eight digits as its
// top bit is set.
void expectParseError(const std::wstring& message)
{
    const std::wstring prefix = L"XML parsing error: 0x";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // substr throws when it starts past the end. Taking the smaller size turns a message that is
    // too short into an empty code, which fails the next check with the message shown.
    const std::wstring code = message.substr(std::min(message.size(), prefix.size()));
    EXPECT_EQ(code.size(), 8u) << message;
    EXPECT_EQ(code.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos) << message;
}

// Documents the reader refuses without any callback failing; the error's text is the code alone
// and the reader's reason goes to a log line of its own.
TEST_F(SaxBridge, RefusesHostileAndBrokenDocumentsWithAClearError)
{
    // The reason is text sought in the log line. In the mismatched case the closing tag fills
    // columns 7 to 10, so its name stands at column 9. Expanded, the entity bomb would give 3
    // times 1000 characters: a is 10, b 100, c 1000.
    const struct {
        const char* name;
        std::string document;
        const wchar_t* reason;
    } cases[] = {
        {"doctype", "<!DOCTYPE r><r/>", L"DTD is prohibited"},
        {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", L"DTD is prohibited"},
        {"entity bomb",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;</r>",
         L"DTD is prohibited"},
        {"undeclared entity", "<r>&e;</r>", L"undefined entity"},
        {"mismatched tag", "<r><a></r>", L"mismatched tag (line 1, column 9)"},
        {"truncated", "<r><row><field name=\"a\">1</field>", L"(line 1"},
        {"not xml", "hello", L"syntax error"},
        {"empty", "", L"no element found"},
    };
    testsupport::LeftOut leftOut;
    if (wineReader())
        leftOut.add("the reasons in the messages", "Wine's XML reader describes no error");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This document is otherwise well formed, so a reader that accepts the declaration parses
        // it to the end. The other cases still have to fail under Wine.
        if (wineReader() && std::string(c.name) == "doctype") {
            leftOut.add(c.name, "Wine's XML reader reads a document type declaration that Windows' refuses");
            continue;
        }
        Recorder handler;
        svctest::LogRecorder logs;
        try {
            handler.parseURL(write("bad.xml", c.document));
            ADD_FAILURE() << "parse succeeded";
        } catch (const vexception& e) {
            expectParseError(e.message);
            // The platform's reader answers every refusal with E_FAIL.
            if (!wineReader()) {
                EXPECT_EQ(e.message, L"XML parsing error: 0x80004005");
                const auto lines = logs.lines();
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].level, LogManager::Warning);
                EXPECT_EQ(lines[0].text.rfind(L"XML reader: ", 0), 0u) << lines[0].text;
                EXPECT_NE(lines[0].text.find(c.reason), std::wstring::npos) << lines[0].text;
            }
        }
        // A refused declaration stops the reader before any element is reported.
        if (!wineReader() && std::wstring(c.reason) == L"DTD is prohibited") {
            // The blank after "start" matters: startDocument may be reported before the refusal
            // and must not count as an element.
            for (const auto& event : handler.events)
                EXPECT_EQ(event.rfind(L"start ", 0), std::wstring::npos) << event;
        }
        // No callback failed, so the handler's own text stays empty and the message rests on the
        // reader's code.
        EXPECT_TRUE(handler.errorText.empty());
    }
    SKIP_LEFT_OUT(leftOut);
}

TEST_F(SaxBridge, MissingDocumentAndNetworkUrlAreParseErrors)
{
    for (const std::wstring& url : {dir.winPath() + L"\\missing.xml", std::wstring(L"http://127.0.0.1:1/x.xml")}) {
        ContentHandlerWrapper handler;
        try {
            handler.parseURL(url);
            ADD_FAILURE() << "parse succeeded";
        } catch (const vexception& e) {
            // A resource that cannot be had: 0x800C0005 here, 0x800C0008 from Wine's reader.
            expectParseError(e.message);
            EXPECT_EQ(e.message.rfind(L"XML parsing error: 0x800C000", 0), 0u) << e.message;
        }
    }
}

TEST_F(SaxBridge, ReaderNeedsComOnTheThread)
{
    // Takes back the fixture's CoInitialize, so the thread is without COM when parseURL needs the
    // reader.
    CoUninitialize();
    ContentHandlerWrapper handler;
    try {
        handler.parseURL(write("doc.xml", "<r/>"));
        // Does not return from the test, so the CoInitialize at the end still runs.
        ADD_FAILURE() << "parse succeeded";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), CO_E_NOTINITIALIZED);
    }
    // Restores the count that TearDown takes down; without this its CoUninitialize would have no
    // partner.
    CoInitialize(nullptr);
}

}  // namespace
