// Loading table contents from an XML data document, and setting the identifier counter above
// every identifier the counted tables hold.
#pragma once

#include <string>

#include "database/sax_bridge.h"

class IDatabaseProvider;
class MySQLDatabaseProvider;

// The SAX handler of a data import: each "table" is emptied and each "row" becomes one INSERT.
// Built on the stack of MySQLDatabaseProvider::ImportData for one parse.
class MySQLDataImporter : public ContentHandlerWrapper {
public:
    explicit MySQLDataImporter(MySQLDatabaseProvider* provider);

    void startElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                      const wchar_t* qName, int qNameLength, MSXML2::ISAXAttributes* attributes) override;
    void endElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                    const wchar_t* qName, int qNameLength) override;
    void characters(const wchar_t* chars, int length) override;

private:
    bool fieldTaken() const;

    std::wstring tableName_;
    std::wstring tablePlatform_;
    std::wstring rowPlatform_;
    MySQLDatabaseProvider* provider_;
    std::wstring columnList_;
    std::wstring valueList_;
    std::wstring fieldName_;
    std::wstring fieldValue_;
    std::wstring fieldPlatform_;
    bool isNull_ = false;
    // The field's value is hexadecimal digits of binary data (encoding="hex").
    bool isHex_ = false;
    // Where the reader stands, so that a row or field out of place is refused.
    bool inTable_ = false;
    bool inRow_ = false;
};

// Sets ms_jet_counter to one row above the highest identifier of the counted columns.
void reseedCounter(IDatabaseProvider* provider);

// A platform value this system takes: empty or exactly "WIN".
bool isAcceptedPlatform(const std::wstring& platform);
