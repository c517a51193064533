#pragma once
// The typed field model of the extensible statistics: field descriptions (type, tag, aggregate,
// text), typed values bound to their description with their VARIANT conversions, comparison,
// aggregation and byte forms, ordered sets of values, sets of descriptions, the three-part schema
// (table id, record id, record content) and the format ids of the files.
//
// Byte forms: string = compact wide string, uint = compressed integer, int = 4 bytes
// little-endian, date = compressed days, time = compressed seconds of the day, datetime =
// compressed days then compressed seconds. DATE values are days since 1899-12-30. Seconds are
// whole: a fraction of a second is dropped, but seconds that were read come back written as the
// same seconds (the division of the read is not allowed to turn 10:00:00 into 9:59:59).
//
// Failures: std::runtime_error "Field type mismatch", "invalid operation", "invalid field tag",
// "can not clone"; unicore::exception "Type mismatch", "Different field sets", "cannot compare
// different field set", "out of range", "can not compare with null field attributes"; a failed
// VariantChangeType or BSTR allocation throws _com_error with its HRESULT. A failed SetValue
// leaves the old value. No locks: one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/binary_file.h"
#include "platform/com/variant.h"
#include "statistics/byte_streams.h"

namespace Stat {
namespace ExtStat {

enum FieldType { FieldString = 1, FieldUint = 2, FieldInt = 3, FieldDate = 4, FieldTime = 5, FieldTimeStamp = 6 };
enum AggregateFunction { AggregateNone = 0, AggregateMin = 1, AggregateMax = 2, AggregateSum = 3 };

// Exact names: "string", "uint", "int", "date", "time", "datetime"; "min", "max", "sum".
// Unknown names give 0, unknown codes "".
int FieldTypeByName(const std::string& name);
std::string FieldTypeName(int type);
int AggregateByName(const std::string& name);
std::string AggregateName(int aggregate);

class IStatField;
typedef std::shared_ptr<IStatField> StatFieldPtr;

// A field description; always held by a shared pointer (the values made from it keep it).
class IFieldAttributes : public std::enable_shared_from_this<IFieldAttributes> {
public:
    IFieldAttributes(const std::wstring& tag, int aggregate, const std::wstring& text)
        : aggregate_(aggregate), tag_(tag), text_(text) {}
    virtual ~IFieldAttributes() = default;

    virtual int GetType() const = 0;
    // A new value bound to this description (empty text, 0, 0.0).
    virtual StatFieldPtr CreateField() = 0;

    const std::wstring& GetTag() const { return tag_; }
    int GetAggregate() const { return aggregate_; }
    const std::wstring& GetText() const { return text_; }
    // Aggregate, then type, then tag, then text; -1, 0 or 1.
    int Compare(const std::shared_ptr<IFieldAttributes>& other) const;

private:
    int aggregate_;
    std::wstring tag_;
    std::wstring text_;
};
typedef std::shared_ptr<IFieldAttributes> FieldAttributesPtr;

// A typed value.
class IStatField {
public:
    explicit IStatField(FieldAttributesPtr attributes) : attributes_(std::move(attributes)) {}
    virtual ~IStatField() = default;

    virtual void SetValue(const VARIANT& value) = 0;
    // The caller owns the result (VariantClear).
    virtual VARIANT GetValue() const = 0;
    virtual StatFieldPtr Clone() const = 0;
    virtual void Aggregate(const StatFieldPtr& other) = 0;
    virtual int Compare(const StatFieldPtr& other) const = 0;
    virtual void Write(ByteWriter& writer) const = 0;
    virtual void Read(unicore::vector_reader& reader) = 0;

    const FieldAttributesPtr& GetAttributes() const { return attributes_; }

private:
    FieldAttributesPtr attributes_;
};

// The value classes (see the header's byte forms).
class StringStatField;
template <class T, VARTYPE Vt, T VARIANT::*Member>
class IntegerStatField;
typedef IntegerStatField<uint32_t, VT_UINT, &VARIANT::uintVal> UintStatField;
typedef IntegerStatField<int32_t, VT_INT, &VARIANT::intVal> IntStatField;
class DateStatField;
class TimeStatField;
class TimeStampStatField;

template <int Type, class Field>
class FieldAttributesOf : public IFieldAttributes {
public:
    using IFieldAttributes::IFieldAttributes;
    int GetType() const override { return Type; }
    StatFieldPtr CreateField() override { return std::make_shared<Field>(shared_from_this()); }
};

typedef FieldAttributesOf<FieldString, StringStatField> StringFieldAttributes;
typedef FieldAttributesOf<FieldUint, UintStatField> UintFieldAttributes;
typedef FieldAttributesOf<FieldInt, IntStatField> IntFieldAttributes;
typedef FieldAttributesOf<FieldDate, DateStatField> DateFieldAttributes;
typedef FieldAttributesOf<FieldTime, TimeStatField> TimeFieldAttributes;
typedef FieldAttributesOf<FieldTimeStamp, TimeStampStatField> TimeStampFieldAttributes;

class StringStatField : public IStatField {
public:
    using IStatField::IStatField;
    void SetValue(const VARIANT& value) override;
    VARIANT GetValue() const override;
    StatFieldPtr Clone() const override;
    void Aggregate(const StatFieldPtr&) override {}
    int Compare(const StatFieldPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
    const std::wstring& Value() const { return value_; }

private:
    std::wstring value_;
};

// The two integer classes: the value kept as T and given as the VARIANT type Vt (member Member).
template <class T, VARTYPE Vt, T VARIANT::*Member>
class IntegerStatField : public IStatField {
public:
    using IStatField::IStatField;
    void SetValue(const VARIANT& value) override;
    VARIANT GetValue() const override;
    StatFieldPtr Clone() const override { return std::make_shared<IntegerStatField>(*this); }
    void Aggregate(const StatFieldPtr& other) override;
    int Compare(const StatFieldPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
    T Value() const { return value_; }

private:
    T value_ = 0;
};

// Their byte forms differ: uint as a compressed integer, int as 4 bytes little-endian.
template <>
void UintStatField::Write(ByteWriter& writer) const;
template <>
void UintStatField::Read(unicore::vector_reader& reader);
template <>
void IntStatField::Write(ByteWriter& writer) const;
template <>
void IntStatField::Read(unicore::vector_reader& reader);
extern template class IntegerStatField<uint32_t, VT_UINT, &VARIANT::uintVal>;
extern template class IntegerStatField<int32_t, VT_INT, &VARIANT::intVal>;

// The three DATE-valued classes share their storage, aggregation and VARIANT form.
class DateValueField : public IStatField {
public:
    using IStatField::IStatField;
    VARIANT GetValue() const override;
    void Aggregate(const StatFieldPtr& other) override;
    double Value() const { return value_; }

protected:
    double value_ = 0.0;
};

class DateStatField : public DateValueField {
public:
    using DateValueField::DateValueField;
    void SetValue(const VARIANT& value) override;
    StatFieldPtr Clone() const override;
    int Compare(const StatFieldPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
};

class TimeStatField : public DateValueField {
public:
    using DateValueField::DateValueField;
    void SetValue(const VARIANT& value) override;
    StatFieldPtr Clone() const override;
    int Compare(const StatFieldPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
};

class TimeStampStatField : public DateValueField {
public:
    using DateValueField::DateValueField;
    void SetValue(const VARIANT& value) override;
    StatFieldPtr Clone() const override;
    int Compare(const StatFieldPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
};

// An ordered list of descriptions.
class AttributeFieldSet : public std::enable_shared_from_this<AttributeFieldSet> {
public:
    AttributeFieldSet() = default;
    explicit AttributeFieldSet(std::vector<FieldAttributesPtr> fields) : fields_(std::move(fields)) {}

    const std::vector<FieldAttributesPtr>& Fields() const { return fields_; }
    size_t Size() const { return fields_.size(); }
    // Count first (more gives 1), then description by description.
    static int Compare(const AttributeFieldSet& a, const AttributeFieldSet& b);

private:
    std::vector<FieldAttributesPtr> fields_;
};
typedef std::shared_ptr<AttributeFieldSet> AttributeFieldSetPtr;

// A schema: table id, record id and record content descriptions.
class CommonAttributeFieldSet {
public:
    CommonAttributeFieldSet(AttributeFieldSetPtr tableId, AttributeFieldSetPtr recordId, AttributeFieldSetPtr content)
        : table_id_(std::move(tableId)), record_id_(std::move(recordId)), record_content_(std::move(content)) {}

    const AttributeFieldSetPtr& GetTableId() const { return table_id_; }
    const AttributeFieldSetPtr& GetRecordId() const { return record_id_; }
    const AttributeFieldSetPtr& GetRecordContent() const { return record_content_; }
    static int Compare(const CommonAttributeFieldSet& a, const CommonAttributeFieldSet& b);

private:
    AttributeFieldSetPtr table_id_;
    AttributeFieldSetPtr record_id_;
    AttributeFieldSetPtr record_content_;
};
typedef std::shared_ptr<CommonAttributeFieldSet> SchemaPtr;

class IFieldSet;
typedef std::shared_ptr<IFieldSet> FieldSetPtr;

// An ordered set of values, one per description of its attribute set.
class IFieldSet : public std::enable_shared_from_this<IFieldSet> {
public:
    virtual ~IFieldSet() = default;
    virtual VARIANT GetValue(const std::wstring& tag) const = 0;
    virtual void SetValue(const std::wstring& tag, const VARIANT& value) = 0;
    virtual bool HasSameAttributes(const AttributeFieldSetPtr& attributes) const = 0;
    virtual FieldSetPtr Clone(const AttributeFieldSetPtr& attributes) const = 0;
    virtual void Aggregate(const FieldSetPtr& other) = 0;
    virtual unsigned Size() const = 0;
    virtual StatFieldPtr GetFieldAt(unsigned index) const = 0;
    virtual int Compare(const FieldSetPtr& other) const = 0;
    virtual void Write(ByteWriter& writer) const = 0;
    virtual void Read(unicore::vector_reader& reader) = 0;
    virtual const AttributeFieldSetPtr& GetAttributeSet() const = 0;
};

class FieldSet : public IFieldSet {
public:
    explicit FieldSet(AttributeFieldSetPtr attributes);

    VARIANT GetValue(const std::wstring& tag) const override;
    void SetValue(const std::wstring& tag, const VARIANT& value) override;
    bool HasSameAttributes(const AttributeFieldSetPtr& attributes) const override;
    FieldSetPtr Clone(const AttributeFieldSetPtr& attributes) const override;
    void Aggregate(const FieldSetPtr& other) override;
    unsigned Size() const override { return static_cast<unsigned>(values_.size()); }
    StatFieldPtr GetFieldAt(unsigned index) const override;
    int Compare(const FieldSetPtr& other) const override;
    void Write(ByteWriter& writer) const override;
    void Read(unicore::vector_reader& reader) override;
    const AttributeFieldSetPtr& GetAttributeSet() const override { return attributes_; }

private:
    const StatFieldPtr& Find(const std::wstring& tag) const;

    std::vector<StatFieldPtr> values_;
    AttributeFieldSetPtr attributes_;
};

FieldSetPtr CreateFieldSet(const AttributeFieldSetPtr& attributes);

// min, max and (integers only) sum; other codes: "invalid operation".
uint32_t ApplyAggregate(uint32_t a, uint32_t b, int aggregate);
int32_t ApplyAggregate(int32_t a, int32_t b, int aggregate);
double ApplyAggregate(double a, double b, int aggregate);

// Whole seconds of a fraction of a day, as the byte forms store them.
uint32_t SecondsOfDay(double fraction);

// Only a-z, '.' and '_' after lower-casing A-Z (the empty id is valid); ids compare lower-cased.
bool IsValidFormatId(const std::string& id);
int CompareFormatIds(const std::string& a, const std::string& b);

}  // namespace ExtStat
}  // namespace Stat
