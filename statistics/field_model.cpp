/*
 * Implements the typed values that make up table keys and records, and the sets that hold them in
 * a fixed order. A FieldSet creates one value per field description and runs reading, writing,
 * comparing and aggregating over them in that order. The byte form carries no tags or types, so it
 * can be read only with the description set it was written with. Operations on two sets therefore
 * first check that their descriptions agree. Dates are held as day numbers and times as fractions
 * of a day, both in a double.
 */
#include "statistics/field_model.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "common/compressed_int.h"
#include "common/exceptions.h"
#include "platform/com/com_error.h"

namespace Stat {
namespace ExtStat {

namespace {

// Needs only operator<, so it orders numbers and strings alike.
template <class T>
int Sign(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The value classes have no subclasses, so an exact type test is the class test (and far
// cheaper than a cast through the hierarchy).
template <class Field>
const Field* AsClass(const StatFieldPtr& other) {
    const IStatField* raw = other.get();
    // The null test must come first: typeid of a dereferenced null pointer throws.
    return raw && typeid(*raw) == typeid(Field) ? static_cast<const Field*>(raw) : nullptr;
}

// Used by the comparisons, where another class is an error. Aggregate uses AsClass or its own type
// test and ignores such a value.
template <class Field>
const Field& SameClass(const StatFieldPtr& other) {
    const Field* same = AsClass<Field>(other);
    if (!same) throw std::runtime_error("Field type mismatch");
    return *same;
}

// The VARIANT converted to vt (taken as it is when it has that type already).
VARIANT Converted(const VARIANT& value, VARTYPE vt) {
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &value);
    // Converts in place, so the text "42" becomes the number 42 when vt is VT_UINT. The integer
    // fields ask only for integer types, and such results need no VariantClear.
    if (SUCCEEDED(hr) && value.vt != vt) hr = VariantChangeType(&copy, &copy, 0, vt);
    if (FAILED(hr)) {
        // _com_issue_error throws, so the copy has to be released before it.
        VariantClear(&copy);
        _com_issue_error(hr);
    }
    return copy;
}

double DateOf(const VARIANT& value) {
    // Unlike the integer fields, date fields convert nothing: a date given as text is refused.
    if (value.vt != VT_DATE) throw unicore::exception("Type mismatch");
    return value.date;
}

// Truncation toward zero to 32 bits (low bits of the 64-bit truncation), 0 where that has no
// meaning (not finite, beyond 64 bits).
int64_t Truncate64(double value) {
    // Written as a negation so that NaN, for which both comparisons are false, also gives 0. The
    // limit lies just below 2^63, which keeps the cast defined. -1.7 gives -1.
    if (!(value > -9.2e18 && value < 9.2e18)) return 0;
    return static_cast<int64_t>(value);
}

VARIANT DateVariant(double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = value;
    return v;
}

// 21600 seconds give 0.25. SecondsOfDay is the way back.
double SecondsToDays(uint32_t seconds) { return seconds / 60.0 / 60.0 / 24.0; }

}  // namespace

// The match is exact: "Uint" gives 0, the same as an unknown name.
int FieldTypeByName(const std::string& name) {
    static const std::map<std::string, int> names = {{"string", FieldString}, {"uint", FieldUint},
                                                     {"int", FieldInt},       {"date", FieldDate},
                                                     {"time", FieldTime},     {"datetime", FieldTimeStamp}};
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

// The reverse of FieldTypeByName, so a new type needs an entry in both tables. An unknown type
// gives an empty string.
std::string FieldTypeName(int type) {
    static const std::map<int, std::string> names = {{FieldString, "string"}, {FieldUint, "uint"},
                                                     {FieldInt, "int"},       {FieldDate, "date"},
                                                     {FieldTime, "time"},     {FieldTimeStamp, "datetime"}};
    auto it = names.find(type);
    return it == names.end() ? std::string() : it->second;
}

// The value classes treat 0 as no aggregation, and an unknown name gives 0 as well.
int AggregateByName(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"min", AggregateMin}, {"max", AggregateMax}, {"sum", AggregateSum}};
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

std::string AggregateName(int aggregate) {
    static const std::map<int, std::string> names = {
        {AggregateMin, "min"}, {AggregateMax, "max"}, {AggregateSum, "sum"}};
    auto it = names.find(aggregate);
    return it == names.end() ? std::string() : it->second;
}

// The first difference decides, in the order aggregate, type, tag, text. Two descriptions that
// differ only in their text are therefore unequal, and files that use them do not merge.
int IFieldAttributes::Compare(const FieldAttributesPtr& other) const {
    if (!other) throw unicore::exception("can not compare with null field attributes");
    if (int r = Sign(aggregate_, other->aggregate_)) return r;
    if (int r = Sign(GetType(), other->GetType())) return r;
    if (int r = Sign(tag_, other->tag_)) return r;
    return Sign(text_, other->text_);
}

// 0 is not accepted and throws, so callers test for "no aggregation" first. Sums wrap at 2^32:
// 4294967295 + 2 gives 1.
uint32_t ApplyAggregate(uint32_t a, uint32_t b, int aggregate) {
    switch (aggregate) {
    case AggregateMin: return b < a ? b : a;
    case AggregateMax: return a < b ? b : a;
    case AggregateSum: return a + b;
    default: throw std::runtime_error("invalid operation");
    }
}

int32_t ApplyAggregate(int32_t a, int32_t b, int aggregate) {
    switch (aggregate) {
    case AggregateMin: return b < a ? b : a;
    case AggregateMax: return a < b ? b : a;
    // Added as unsigned because signed overflow is undefined. 2147483647 + 1 gives -2147483648.
    case AggregateSum: return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    default: throw std::runtime_error("invalid operation");
    }
}

// Dates and times have no sum: AggregateSum ends in the default case and throws.
double ApplyAggregate(double a, double b, int aggregate) {
    switch (aggregate) {
    case AggregateMin: return a > b ? b : a;
    case AggregateMax: return b > a ? b : a;
    default: throw std::runtime_error("invalid operation");
    }
}

uint32_t SecondsOfDay(double fraction) {
    // 0.5 gives 43200.
    const double seconds = ((fraction * 24) * 60) * 60;
    // Seconds that were read as seconds / 60 / 60 / 24 come back a few units of the last place
    // below the whole second; that is the division's error, not a fraction of a second.
    const double nearest = std::nearbyint(seconds);
    // The upper limit keeps the result within the day: 86399.99995 is near 86400 but is truncated
    // to 86399. A real fraction such as 100.7 is not near enough and gives 100.
    if (std::fabs(seconds - nearest) < 1e-4 && nearest < 86400.0) {
        return static_cast<uint32_t>(Truncate64(nearest));
    }
    return static_cast<uint32_t>(Truncate64(seconds));
}

// --- string ---

void StringStatField::SetValue(const VARIANT& value) {
    // Null is a usual form of an empty BSTR, but it is refused here; an allocated string of length
    // 0 is accepted.
    if (value.vt != VT_BSTR || !value.bstrVal) throw unicore::exception("Type mismatch");
    const UINT length = SysStringLen(value.bstrVal);
    UINT n = 0;
    while (n < length && value.bstrVal[n]) ++n;
    // The text ends at its first zero character, even if the BSTR is longer: a, b, zero, c gives
    // "ab".
    value_.assign(value.bstrVal, n);
}

// The caller owns the BSTR and must release it with VariantClear, as FieldSet::Clone does.
VARIANT StringStatField::GetValue() const {
    BSTR text = SysAllocStringLen(value_.data(), static_cast<UINT>(value_.size()));
    if (!text) _com_issue_error(E_OUTOFMEMORY);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

StatFieldPtr StringStatField::Clone() const { return std::make_shared<StringStatField>(*this); }

// Compares code unit by code unit, so case matters and no language rules apply.
int StringStatField::Compare(const StatFieldPtr& other) const {
    return value_.compare(SameClass<StringStatField>(other).value_);
}

void StringStatField::Write(ByteWriter& writer) const { WriteCompactWideString(writer, value_); }
void StringStatField::Read(unicore::vector_reader& reader) { value_ = ReadCompactWideString(reader); }

// --- uint, int ---

template <class T, VARTYPE Vt, T VARIANT::*Member>
void IntegerStatField<T, Vt, Member>::SetValue(const VARIANT& value) {
    // Converted throws on failure, so value_ changes only after a successful conversion. Member
    // selects the VARIANT field that belongs to Vt.
    VARIANT v = Converted(value, Vt);
    value_ = v.*Member;
}

template <class T, VARTYPE Vt, T VARIANT::*Member>
VARIANT IntegerStatField<T, Vt, Member>::GetValue() const {
    VARIANT v;
    VariantInit(&v);
    v.vt = Vt;
    v.*Member = value_;
    return v;
}

template <class T, VARTYPE Vt, T VARIANT::*Member>
void IntegerStatField<T, Vt, Member>::Aggregate(const StatFieldPtr& other) {
    const int aggregate = GetAttributes()->GetAggregate();
    const IntegerStatField* same = AsClass<IntegerStatField>(other);
    // Without an aggregate, or with a null or differently typed value, the own value stays.
    // Otherwise own 5 and other 3 give 8 for sum and 3 for min.
    if (aggregate == 0 || !same) return;
    value_ = ApplyAggregate(value_, same->value_, aggregate);
}

template <class T, VARTYPE Vt, T VARIANT::*Member>
int IntegerStatField<T, Vt, Member>::Compare(const StatFieldPtr& other) const {
    return Sign(value_, SameClass<IntegerStatField>(other).value_);
}

template <>
void UintStatField::Write(ByteWriter& writer) const {
    writer.WriteCompressed(value_);
}

template <>
void UintStatField::Read(unicore::vector_reader& reader) {
    value_ = unicore::read_compressed_integral(reader);
}

// An int takes four bytes whatever its value, while a uint is written compressed. The two forms
// cannot be exchanged, even for equal numbers.
template <>
void IntStatField::Write(ByteWriter& writer) const {
    writer.WriteU32(static_cast<uint32_t>(value_));
}

template <>
void IntStatField::Read(unicore::vector_reader& reader) {
    uint8_t bytes[4];
    reader.read(bytes, 4);
    value_ = static_cast<int32_t>(LoadU32(bytes));
}

// The template members are defined in a source file, so these instantiations supply them to other
// units. The specialisations above must come before them.
template class IntegerStatField<uint32_t, VT_UINT, &VARIANT::uintVal>;
template class IntegerStatField<int32_t, VT_INT, &VARIANT::intVal>;

// --- date, time, datetime ---

VARIANT DateValueField::GetValue() const { return DateVariant(value_); }

void DateValueField::Aggregate(const StatFieldPtr& other) {
    const int aggregate = GetAttributes()->GetAggregate();
    const IStatField* raw = other.get();
    // Date, time and datetime share this body. The typeid test requires both values to be of the
    // same concrete class, so a date never aggregates with a time, and it makes the cast below
    // valid.
    if (aggregate == 0 || !raw || typeid(*raw) != typeid(*this)) return;
    value_ = ApplyAggregate(value_, static_cast<const DateValueField&>(*other).value_, aggregate);
}

void DateStatField::SetValue(const VARIANT& value) {
    // Drops the time of day: 45000.75 becomes 45000.
    value_ = static_cast<double>(static_cast<int32_t>(Truncate64(DateOf(value))));
}

StatFieldPtr DateStatField::Clone() const { return std::make_shared<DateStatField>(*this); }

int DateStatField::Compare(const StatFieldPtr& other) const {
    // Both values are whole days after SetValue or Read, so the truncated difference is the number
    // of days between them.
    const int64_t d = Truncate64(value_ - SameClass<DateStatField>(other).value_);
    return d >= 1 ? 1 : (d == 0 ? 0 : -1);
}

void DateStatField::Write(ByteWriter& writer) const {
    writer.WriteCompressed(static_cast<uint32_t>(Truncate64(value_)));
}
void DateStatField::Read(unicore::vector_reader& reader) { value_ = unicore::read_compressed_integral(reader); }

void TimeStatField::SetValue(const VARIANT& value) {
    const double date = DateOf(value);
    // Keeps only the time of day: 45000.25 becomes 0.25.
    value_ = date - static_cast<double>(static_cast<int32_t>(Truncate64(date)));
}

StatFieldPtr TimeStatField::Clone() const { return std::make_shared<TimeStatField>(*this); }

// Compares the doubles themselves. Equal seconds read from bytes give equal doubles, but values
// set from a VARIANT may differ by less than a second, write the same bytes and still compare
// unequal.
int TimeStatField::Compare(const StatFieldPtr& other) const {
    const double d = value_ - SameClass<TimeStatField>(other).value_;
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

void TimeStatField::Write(ByteWriter& writer) const { writer.WriteCompressed(SecondsOfDay(value_)); }
void TimeStatField::Read(unicore::vector_reader& reader) {
    value_ = SecondsToDays(unicore::read_compressed_integral(reader));
}

void TimeStampStatField::SetValue(const VARIANT& value) { value_ = DateOf(value); }

StatFieldPtr TimeStampStatField::Clone() const { return std::make_shared<TimeStampStatField>(*this); }

int TimeStampStatField::Compare(const StatFieldPtr& other) const {
    const double d = value_ - SameClass<TimeStampStatField>(other).value_;
    return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

// Writes two numbers, whole days and then seconds of the day: 45000.5 gives 45000 and 43200.
void TimeStampStatField::Write(ByteWriter& writer) const {
    const uint32_t days = static_cast<uint32_t>(Truncate64(value_));
    writer.WriteCompressed(days);
    writer.WriteCompressed(SecondsOfDay(value_ - static_cast<double>(days)));
}

// Must read in the order Write uses, days first; 45000 and 43200 give 45000.5 again.
void TimeStampStatField::Read(unicore::vector_reader& reader) {
    const uint32_t days = unicore::read_compressed_integral(reader);
    const uint32_t seconds = unicore::read_compressed_integral(reader);
    value_ = days + SecondsToDays(seconds);
}

// --- sets ---

int AttributeFieldSet::Compare(const AttributeFieldSet& a, const AttributeFieldSet& b) {
    // The set with fewer fields sorts first. With equal counts the fields are compared by
    // position, so the same fields in another order make a different set.
    if (a.fields_.size() != b.fields_.size()) return a.fields_.size() > b.fields_.size() ? 1 : -1;
    for (size_t i = 0; i < a.fields_.size(); ++i) {
        if (int r = a.fields_[i]->Compare(b.fields_[i])) return r;
    }
    return 0;
}

// The format id is not part of a schema, so StatFile compares it separately.
int CommonAttributeFieldSet::Compare(const CommonAttributeFieldSet& a, const CommonAttributeFieldSet& b) {
    if (int r = AttributeFieldSet::Compare(*a.table_id_, *b.table_id_)) return r;
    if (int r = AttributeFieldSet::Compare(*a.record_id_, *b.record_id_)) return r;
    return AttributeFieldSet::Compare(*a.record_content_, *b.record_content_);
}

// values_[i] belongs to the description at position i, and the other methods rely on this.
// attributes must not be null.
FieldSet::FieldSet(AttributeFieldSetPtr attributes) : attributes_(std::move(attributes)) {
    for (const FieldAttributesPtr& field : attributes_->Fields()) values_.push_back(field->CreateField());
}

FieldSetPtr CreateFieldSet(const AttributeFieldSetPtr& attributes) { return std::make_shared<FieldSet>(attributes); }

// Searches in order, so the first of two equal tags is found. It throws instead of returning null,
// so GetValue and SetValue can use the result directly.
const StatFieldPtr& FieldSet::Find(const std::wstring& tag) const {
    for (const StatFieldPtr& value : values_) {
        if (value->GetAttributes()->GetTag() == tag) return value;
    }
    throw std::runtime_error("invalid field tag");
}

VARIANT FieldSet::GetValue(const std::wstring& tag) const { return Find(tag)->GetValue(); }
void FieldSet::SetValue(const std::wstring& tag, const VARIANT& value) { Find(tag)->SetValue(value); }

bool FieldSet::HasSameAttributes(const AttributeFieldSetPtr& attributes) const {
    // Sets that share one description object skip the comparison field by field. This is the usual
    // case after Clone has bound values to a file's own schema.
    if (attributes == attributes_) return true;
    return attributes && AttributeFieldSet::Compare(*attributes_, *attributes) == 0;
}

FieldSetPtr FieldSet::Clone(const AttributeFieldSetPtr& attributes) const {
    if (!HasSameAttributes(attributes)) throw std::runtime_error("can not clone");
    if (attributes == attributes_) {
        // Copying the set copies only the pointers to its values. Each value is cloned as well, or
        // aggregating into the copy would change the original.
        auto same = std::make_shared<FieldSet>(*this);
        for (StatFieldPtr& value : same->values_) value = value->Clone();
        return same;
    }
    // For an equal set held in another object the values are created anew, so they refer to the
    // descriptions of the given set. The sets match by position, so index i pairs the right
    // fields.
    FieldSetPtr copy = CreateFieldSet(attributes);
    for (unsigned i = 0; i < copy->Size(); ++i) {
        VARIANT v = values_[i]->GetValue();
        try {
            copy->GetFieldAt(i)->SetValue(v);
        } catch (...) {
            // A string value's VARIANT owns a BSTR, so it is released on the failing path as well
            // as on the normal one.
            VariantClear(&v);
            throw;
        }
        VariantClear(&v);
    }
    return copy;
}

void FieldSet::Aggregate(const FieldSetPtr& other) {
    // Checked before the loop, so a set of another kind changes nothing. Then each field follows
    // its own rule: sum 5 and min 9 with 3 and 4 give 8 and 4.
    if (!other || !other->HasSameAttributes(attributes_)) throw unicore::exception("Different field sets");
    for (unsigned i = 0; i < values_.size(); ++i) values_[i]->Aggregate(other->GetFieldAt(i));
}

// Returns the value itself and not a copy: Clone fills its new set through this pointer.
StatFieldPtr FieldSet::GetFieldAt(unsigned index) const {
    if (index >= values_.size()) throw unicore::exception("out of range");
    return values_[index];
}

int FieldSet::Compare(const FieldSetPtr& other) const {
    if (!other || !other->HasSameAttributes(attributes_))
        throw unicore::exception("cannot compare different field set");
    // The first field that differs decides. The check above ensures that both sets have the same
    // number of fields.
    for (unsigned i = 0; i < other->Size(); ++i) {
        if (int r = values_[i]->Compare(other->GetFieldAt(i))) return r;
    }
    return 0;
}

void FieldSet::Write(ByteWriter& writer) const {
    // No count, tag or separator is written, so the values of a record follow each other directly.
    for (const StatFieldPtr& value : values_) value->Write(writer);
}

void FieldSet::Read(unicore::vector_reader& reader) {
    // The values change in place, so when a read throws, the fields before it already hold new
    // data. StatDataBlock reads into fresh sets, which are then dropped.
    for (const StatFieldPtr& value : values_) value->Read(reader);
}

// Accepts ASCII letters, dots and underscores. "stat_v1" fails because of the digit, and an empty
// id passes.
bool IsValidFormatId(const std::string& id) {
    for (char c : id) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((lower >= 'a' && lower <= 'z') || lower == '.' || lower == '_')) return false;
    }
    return true;
}

// Lowers only the ASCII letters, whatever the locale: "Abc.X" and "abc.x" are equal, and other
// bytes are compared as they are.
int CompareFormatIds(const std::string& a, const std::string& b) {
    auto lower = [](std::string s) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    };
    return lower(a).compare(lower(b));
}

}  // namespace ExtStat
}  // namespace Stat
