// The cursor over a fully fetched query result, and the counted holder every caller keeps it in.
#pragma once

#include <cstdint>
#include <string>

// Reference-counted; destroyed only by its own release when the last reference goes.
class IDatabaseRecordSet {
public:
    // Makes the next row current; false, with no current row, when the rows are exhausted.
    virtual bool next() = 0;
    // Start over before the first or the last row; no current row until the next `next`.
    virtual bool moveFirst() = 0;
    virtual bool moveLast() = 0;
    virtual uint32_t fieldCount() const = 0;
    // -1 when no column has exactly that name.
    virtual int32_t fieldIndex(const std::wstring& name) const = 0;
    virtual bool hasField(const std::wstring& name) const = 0;
    virtual std::wstring fieldName(int32_t index) const = 0;
    // Fields of the current row; reading one without a current row throws.
    virtual bool isNull(int32_t index, bool emptyIsNull) const = 0;
    virtual bool isEmpty(int32_t index, bool answerForNull) const = 0;
    virtual std::wstring getString(int32_t index, const std::wstring& defaultValue, bool emptyIsNull) const = 0;
    // False, leaving value untouched, when the field counts as NULL.
    virtual bool getValue(int32_t index, std::wstring& value, bool emptyIsNull) const = 0;
    virtual uint64_t rowCount() const = 0;
    virtual void addRef() = 0;
    virtual void release() = 0;

protected:
    // Only release destroys a record set.
    ~IDatabaseRecordSet() = default;
};

// Holds one reference: taken when it receives a record set, given back when it goes.
class RecordSetPtr {
public:
    RecordSetPtr() = default;
    explicit RecordSetPtr(IDatabaseRecordSet* recordSet);
    RecordSetPtr(const RecordSetPtr& other);
    RecordSetPtr(RecordSetPtr&& other) noexcept;
    RecordSetPtr& operator=(RecordSetPtr other) noexcept;
    ~RecordSetPtr();

    IDatabaseRecordSet* get() const { return recordSet_; }
    IDatabaseRecordSet* operator->() const { return recordSet_; }
    explicit operator bool() const { return recordSet_ != nullptr; }

private:
    IDatabaseRecordSet* recordSet_ = nullptr;
};

// A NULL field and an empty field both give the empty text.
std::wstring getFieldString(const RecordSetPtr& recordSet, int32_t index);
std::wstring getFieldStringOrDefault(const RecordSetPtr& recordSet, int32_t index, const std::wstring& defaultValue,
                                     bool emptyIsNull);
