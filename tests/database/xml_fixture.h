// Shared pieces of the XML export and import tests: COM for the test's thread, a content handler
// that writes the events it hears as XML text, and the tables the counter re-seeding reads.
#pragma once

#include <comdef.h>
#include <objbase.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/format.h"
#include "database/mysql_provider.h"
#include "database/xml_export.h"
#include "db_fixture.h"
#include "support/machine_root.h"

namespace xmltest {

// Writes SAX events as UTF-8 XML; markup characters, and line ends where a reader would fold
// them, as references.
class TextWriter : public MSXML2::ISAXContentHandler {
public:
    // Offers just the two interfaces below. The result is cleared first, since COM expects a null
    // pointer when the call returns E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        *object = nullptr;
        if (riid != IID_IUnknown && riid != MSXML2::IID_ISAXContentHandler)
            return E_NOINTERFACE;
        *object = static_cast<MSXML2::ISAXContentHandler*>(this);
        return S_OK;
    }
    // The count is constant because the handler lives on the stack of exportWriter: no Release may
    // delete it, and no interface pointer may be used after that function returns.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE raw_putDocumentLocator(MSXML2::ISAXLocator*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_startDocument() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_endDocument() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_startPrefixMapping(const wchar_t*, int, const wchar_t*, int) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_endPrefixMapping(const wchar_t*, int) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t* qName,
                                               int qNameLength, MSXML2::ISAXAttributes* attributes) override
    {
        // SAX passes names and text as a pointer with a length and does not promise a terminating
        // zero, so the length has to be used here and below.
        text += L"<" + std::wstring(qName, static_cast<size_t>(qNameLength));
        int count = 0;
        // Without an attribute object the count stays 0 and the loop is passed over.
        if (attributes)
            attributes->raw_getLength(&count);
        for (int i = 0; i < count; ++i) {
            const wchar_t* name = nullptr;
            const wchar_t* value = nullptr;
            int nameLength = 0;
            int valueLength = 0;
            attributes->raw_getQName(i, &name, &nameLength);
            attributes->raw_getValue(i, &value, &valueLength);
            // Attributes appear in the order the writer supplied them, so a comparison of two
            // exports also depends on that order.
            text += L" " + std::wstring(name, static_cast<size_t>(nameLength)) + L"=\"";
            escape(value, valueLength, true);
            text += L"\"";
        }
        // The start tag is closed at once, so an empty element reads <table name="t"></table> and
        // never takes the short form; the expected texts rely on this.
        text += L">";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_endElement(const wchar_t*, int, const wchar_t*, int, const wchar_t* qName,
                                             int qNameLength) override
    {
        text += L"</" + std::wstring(qName, static_cast<size_t>(qNameLength)) + L">";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_characters(const wchar_t* chars, int length) override
    {
        escape(chars, length, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_ignorableWhitespace(const wchar_t*, int) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_processingInstruction(const wchar_t*, int, const wchar_t*, int) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_skippedEntity(const wchar_t*, int) override { return S_OK; }

    // Converts the whole text in one go, so a surrogate pair split between two raw_characters
    // calls is joined again before it becomes UTF-8.
    std::string utf8() const { return cstr(text, CP_UTF8); }

    std::wstring text;

private:
    // An XML reader turns a raw CR into a line feed everywhere, and a tab or line feed inside an
    // attribute into a space, so these go out as numbers. A tab in an attribute becomes &#9; while
    // in element text it stays as it is.
    void escape(const wchar_t* chars, int length, bool attribute)
    {
        for (int i = 0; i < length; ++i) {
            const wchar_t c = chars[i];
            if (c == L'&')
                text += L"&amp;";
            else if (c == L'<')
                text += L"&lt;";
            else if (c == L'>')
                text += L"&gt;";
            else if (c == L'"' && attribute)
                text += L"&quot;";
            else if (c == L'\r' || (attribute && (c == L'\n' || c == L'\t')))
                text += formatString(L"&#%d;", static_cast<int>(c));
            else
                text += c;
        }
    }
};

// The tables whose highest identifiers the counter re-seeding reads.
inline void createCountedTables(dbtest::Session& session)
{
    // The identifier columns accept NULL, so tests can give the re-seeding rows that hold no
    // identifier. The last table is not one of its sources but the place where the new counter
    // value is stored.
    for (const char* ddl : {
             "CREATE TABLE clients (pool_id int unsigned NULL, name varchar(20) NULL)",
             "CREATE TABLE ip_pool (id int unsigned NULL)",
             "CREATE TABLE limits (id int unsigned NULL)",
             "CREATE TABLE parameters (id int unsigned NULL)",
             "CREATE TABLE permissions (id int unsigned NULL)",
             "CREATE TABLE repository (rep_id int unsigned NULL)",
             "CREATE TABLE tmpldata (tmpl_id int unsigned NULL)",
             "CREATE TABLE ms_jet_counter (id int(10) unsigned auto_increment PRIMARY KEY, val int(10))",
         })
        session.exec(ddl);
}

// COM for the test's thread, a provider, and files in a directory of the test's own.
class XmlTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        // COM has to be ready on this thread before a test creates its first MSXML object.
        CoInitialize(nullptr);
        DatabaseTest::SetUp();
    }
    void TearDown() override
    {
        // Needs the admin session, so it runs before the base class tears down. IF EXISTS covers a
        // name that was recorded but whose CREATE failed.
        for (const auto& other : otherDatabases_)
            admin().exec("DROP DATABASE IF EXISTS `" + other + "`");
        DatabaseTest::TearDown();
        // Balances CoInitialize and comes last; the COM pointers held by the test body are
        // released by then, as the body has ended.
        CoUninitialize();
    }

    // A further database dropped with the test's own.
    std::string otherDatabase()
    {
        // The name is recorded before the database is created, so a failure in between cannot
        // leave a database that TearDown does not know.
        otherDatabases_.push_back(dbtest::uniqueDatabaseName());
        admin().exec("CREATE DATABASE `" + otherDatabases_.back() + "` CHARACTER SET utf8mb4");
        return otherDatabases_.back();
    }

    std::wstring writeFile(const std::string& name, const std::string& bytes)
    {
        // Binary mode keeps line ends as given, where text mode on Windows would write LF as CR
        // LF. The temporary stream closes at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir_.path() + "/" + name, std::ios::binary) << bytes;
        return filePath(name);
    }
    std::wstring filePath(const std::string& name) const
    {
        // The C++ streams use path() and the Windows interfaces get this form. Widening character
        // by character is right for ASCII names only.
        return dir_.winPath() + L"\\" + std::wstring(name.begin(), name.end());
    }
    std::string readFile(const std::string& name) const
    {
        // Binary for the same reason as in writeFile; a file that cannot be opened gives an empty
        // string.
        std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // The whole database through the writer form, inside a root element of the caller's choice.
    std::string exportWriter(MySQLDatabaseProvider& provider)
    {
        // Declared first so that it is destroyed last, after the writer that holds an interface
        // pointer to it.
        TextWriter handler;
        MSXML2::IMXAttributesPtr attributes;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_EQ(attributes.CreateInstance(MSXML2::CLSID_SAXAttributes60), S_OK);
        xmlwriter writer(MSXML2::ISAXContentHandlerPtr(&handler), attributes);
        // ExportData sends only the table elements through the writer, so the root is opened and
        // closed around it here.
        writer.startElement(L"database");
        provider.ExportData(writer);
        writer.endElement(L"database");
        // The handler writes nothing for the start of a document, so the declaration is put in
        // front by hand; its encoding matches what utf8() returns.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + handler.utf8();
    }

    static MSXML2::IXMLDOMDocumentPtr newDocument(const wchar_t* rootName)
    {
        MSXML2::IXMLDOMDocumentPtr document;
        EXPECT_EQ(document.CreateInstance(MSXML2::CLSID_DOMDocument60), S_OK);
        // A null name leaves the document without a root element, which the test of failing
        // exports needs.
        if (rootName) {
            MSXML2::IXMLDOMElementPtr root;
            EXPECT_EQ(document->raw_createElement(_bstr_t(rootName), &root), S_OK);
            EXPECT_EQ(document->putref_documentElement(root), S_OK);
        }
        return document;
    }

    // Connected as root to the database (the test's own when empty).
    void connect(MySQLDatabaseProvider& provider, const std::string& database = {})
    {
        dbtest::connectAsRoot(provider, database.empty() ? name() : database);
    }

    void importData(const std::wstring& document, const std::string& database)
    {
        // Not connected beforehand, because ImportData receives the host, database and login
        // itself. The import thus runs apart from the test's own sessions and providers.
        MySQLDatabaseProvider provider;
        const auto& s = settings();
        provider.ImportData(document, dbtest::widen(s.host), dbtest::widen(database), dbtest::widen(s.login),
                            dbtest::widen(s.password), static_cast<int32_t>(s.port), L"");
    }

private:
    testsupport::TempDir dir_;
    // The names otherDatabase() has handed out, kept for TearDown to drop.
    std::vector<std::string> otherDatabases_;
};

}  // namespace xmltest
