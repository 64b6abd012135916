// The record set over a stored result of the client library.
#pragma once

#include <map>

#include "database/database_recordset.h"
#include "database/mysql_handles.h"

class VMySQLRecordSet final : public IDatabaseRecordSet {
public:
    // Takes ownership of the result; the new record set has no reference yet.
    explicit VMySQLRecordSet(MYSQL_RES* result);

    bool next() override;
    bool moveFirst() override;
    bool moveLast() override;
    uint32_t fieldCount() const override;
    int32_t fieldIndex(const std::wstring& name) const override;
    bool hasField(const std::wstring& name) const override;
    std::wstring fieldName(int32_t index) const override;
    bool isNull(int32_t index, bool emptyIsNull) const override;
    bool isEmpty(int32_t index, bool answerForNull) const override;
    std::wstring getString(int32_t index, const std::wstring& defaultValue, bool emptyIsNull) const override;
    bool getValue(int32_t index, std::wstring& value, bool emptyIsNull) const override;
    uint64_t rowCount() const override;
    // As getValue, but the whole value by its length, zero bytes included.
    bool getWholeValue(int32_t index, std::wstring& value, bool emptyIsNull) const;
    void addRef() override;
    void release() override;

    void attach(MYSQL_RES* result);
    void close();

private:
    ~VMySQLRecordSet();

    MYSQL_RES* result(const char* function, int line) const;
    void checkIndex(int32_t index, const char* function, int line) const;
    // The field of the current row, null for NULL; throws without a current row.
    const char* field(int32_t index, const char* function, int line) const;

    std::map<std::wstring, int32_t> columns_;
    UniqueMysqlResult result_;
    int32_t references_ = 0;
    MYSQL_ROW row_ = nullptr;
};
