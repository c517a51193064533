/*
 * Tests the typed fields of a statistics record, the sets that group them by tag, and the format
 * id rules. An attributes object describes a field by tag, aggregate and text, and creates the
 * field; the field then takes and returns its value as a VARIANT, and is written to and read from
 * bytes. The tests fix the conversions on SetValue, the exact byte forms, the order used by
 * comparisons and the arithmetic of aggregation. Failures are compared as text through the Error
 * helper.
 */
#include "statistics/field_model.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "platform/com/com_error.h"
#include "statistics/tests/stat_test_util.h"

using namespace Stat;
using namespace Stat::ExtStat;
using stat_test::BstrVariant;
using stat_test::DateVariant;
using stat_test::ToHex;

namespace {

// The attributes object is held here only by a temporary. Tests call GetAttributes on the field
// later, so the field has to keep it alive.
template <class Attributes>
StatFieldPtr Field(int aggregate = 0, const wchar_t* tag = L"f") {
    return std::make_shared<Attributes>(tag, aggregate, L"")->CreateField();
}

std::string Written(const StatFieldPtr& field) {
    ByteVector bytes;
    ByteWriter w(bytes);
    field->Write(w);
    return ToHex(bytes);
}

void ReadInto(const StatFieldPtr& field, const std::string& hex) {
    unicore::file_vector_shared source(stat_test::FromHex(hex));
    unicore::vector_reader reader(source);
    field->Read(reader);
    // The field must use up exactly the bytes given, because in a record the next field starts
    // right where this one ends.
    EXPECT_TRUE(reader.at_end());
}

double DateOf(const StatFieldPtr& field) {
    VARIANT v = field->GetValue();
    EXPECT_EQ(v.vt, VT_DATE);
    return v.date;
}

// Numeric VARIANTs own no memory, so this result and the one below need no VariantClear.
unsigned UintOf(const StatFieldPtr& field) { return field->GetValue().uintVal; }
int IntOf(const StatFieldPtr& field) { return field->GetValue().intVal; }

// Turns the outcome into text whose prefix names the kind of exception; "none" means nothing was
// thrown. COM error codes are printed as unsigned, since failure codes are negative as HRESULT.
std::string Error(const std::function<void()>& f) {
    try {
        f();
    } catch (const unicore::exception& e) {
        return std::string("unicore: ") + e.what();
    } catch (const _com_error& e) {
        return "com: " + std::to_string(static_cast<uint32_t>(e.Error()));
    } catch (const std::exception& e) {
        return std::string("std: ") + e.what();
    }
    return "none";
}

}  // namespace

TEST(FieldModelTest, NamesAndCodes) {
    // The position of a name is its code. Code 0 stands for an unknown name, so the loop starts at
    // 1.
    const char* types[] = {"", "string", "uint", "int", "date", "time", "datetime"};
    for (int code = 1; code <= 6; ++code) {
        EXPECT_EQ(FieldTypeByName(types[code]), code);
        EXPECT_EQ(FieldTypeName(code), types[code]);
    }
    // Names are matched with regard to case. An unknown name gives 0 and an unknown code gives an
    // empty name, without an exception.
    EXPECT_EQ(FieldTypeByName("String"), 0);
    EXPECT_EQ(FieldTypeName(7), "");
    EXPECT_EQ(AggregateByName("sum"), 3);
    EXPECT_EQ(AggregateByName("SUM"), 0);
    EXPECT_EQ(AggregateName(1), "min");
    EXPECT_EQ(AggregateName(0), "");
}

TEST(FieldModelTest, AggregateArithmetic) {
    // Integer sums wrap at 32 bits: 4294967295 + 2 is 2^32 + 1, which leaves 1. The signed maximum
    // plus 1 gives the minimum, written as -2147483647 - 1 because 2147483648 does not fit an int.
    EXPECT_EQ(ApplyAggregate(4294967295u, 2u, AggregateSum), 1u);
    EXPECT_EQ(ApplyAggregate(int32_t(2147483647), int32_t(1), AggregateSum), int32_t(-2147483647 - 1));
    EXPECT_EQ(ApplyAggregate(3u, 5u, AggregateMin), 3u);
    EXPECT_EQ(ApplyAggregate(int32_t(-3), int32_t(5), AggregateMax), 5);
    EXPECT_EQ(ApplyAggregate(1.5, 0.5, AggregateMin), 0.5);
    // Floating values support only min and max, so a sum is refused. So is 4, which is not an
    // aggregate code.
    EXPECT_EQ(Error([] { ApplyAggregate(1.0, 2.0, AggregateSum); }), "std: invalid operation");
    EXPECT_EQ(Error([] { ApplyAggregate(1u, 2u, 4); }), "std: invalid operation");
    // Equal values keep the own value (a negative zero shows which one stayed).
    EXPECT_TRUE(std::signbit(ApplyAggregate(-0.0, 0.0, AggregateMin)));
    EXPECT_TRUE(std::signbit(ApplyAggregate(-0.0, 0.0, AggregateMax)));
}

TEST(FieldModelTest, AggregateFollowsTheDescription) {
    StatFieldPtr sum = Field<UintFieldAttributes>(AggregateSum);
    sum->SetValue(stat_test::UintVariant(4294967295u));
    StatFieldPtr two = Field<UintFieldAttributes>();
    two->SetValue(stat_test::UintVariant(2));
    // The aggregate of the field being changed decides what happens; the other field has none and
    // its value is still added.
    sum->Aggregate(two);
    EXPECT_EQ(UintOf(sum), 1u);
    StatFieldPtr none = Field<UintFieldAttributes>(AggregateNone);
    none->SetValue(stat_test::UintVariant(7));
    none->Aggregate(two);
    EXPECT_EQ(UintOf(none), 7u);
    StatFieldPtr otherClass = Field<IntFieldAttributes>();
    otherClass->SetValue(stat_test::IntVariant(100));
    // A field of another class is passed over without an error: the sum stays 1 and does not
    // become 101.
    sum->Aggregate(otherClass);
    EXPECT_EQ(UintOf(sum), 1u);
    for (StatFieldPtr date : {Field<DateFieldAttributes>(AggregateSum), Field<TimeFieldAttributes>(AggregateSum),
                              Field<TimeStampFieldAttributes>(AggregateSum)}) {
        // The clone is of the same class, so it is the sum itself that is refused here, not a
        // difference of types.
        StatFieldPtr other = date->Clone();
        EXPECT_EQ(Error([&] { date->Aggregate(other); }), "std: invalid operation");
    }
    StatFieldPtr latest = Field<TimeStampFieldAttributes>(AggregateMax);
    latest->SetValue(DateVariant(40000.25));
    StatFieldPtr later = latest->Clone();
    later->SetValue(DateVariant(40001.5));
    latest->Aggregate(later);
    EXPECT_EQ(DateOf(latest), 40001.5);
}

TEST(FieldModelTest, SetValueConversions) {
    StatFieldPtr date = Field<DateFieldAttributes>(), time = Field<TimeFieldAttributes>(),
                 stamp = Field<TimeStampFieldAttributes>();
    // In a date value the whole part is the day and the fraction the time of day. Of 40000.75 the
    // date field keeps 40000, the time field 0.75 and the datetime field both.
    date->SetValue(DateVariant(40000.75));
    time->SetValue(DateVariant(40000.75));
    stamp->SetValue(DateVariant(40000.75));
    EXPECT_EQ(DateOf(date), 40000.0);
    EXPECT_EQ(DateOf(time), 0.75);
    EXPECT_EQ(DateOf(stamp), 40000.75);

    StatFieldPtr text = Field<StringFieldAttributes>();
    EXPECT_EQ(Error([&] { text->SetValue(BstrVariant(nullptr).get()); }), "unicore: Type mismatch");
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    // One value, four outcomes: string and date fields refuse VT_I4 outright, the unsigned field
    // fails with overflow because of the minus sign, and the signed field takes it.
    i4.lVal = -1;
    EXPECT_EQ(Error([&] { text->SetValue(i4); }), "unicore: Type mismatch");
    EXPECT_EQ(Error([&] { date->SetValue(i4); }), "unicore: Type mismatch");
    text->SetValue(BstrVariant(L"Москва").get());
    VARIANT back = text->GetValue();
    EXPECT_EQ(back.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(back.bstrVal), L"Москва");
    VariantClear(&back);
    StatFieldPtr empty = Field<StringFieldAttributes>();
    VARIANT none = empty->GetValue();
    // A string field that was never set returns an empty BSTR and not a null one, so callers may
    // read it directly.
    ASSERT_NE(none.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(none.bstrVal), 0u);
    VariantClear(&none);

    StatFieldPtr number = Field<UintFieldAttributes>();
    // Number fields convert text, unlike the string and date fields, which accept no number.
    number->SetValue(BstrVariant(L"15").get());
    EXPECT_EQ(UintOf(number), 15u);
    EXPECT_EQ(Error([&] { number->SetValue(i4); }), "com: " + std::to_string(static_cast<uint32_t>(DISP_E_OVERFLOW)));
    // The failed conversion must leave the previous value in place.
    EXPECT_EQ(UintOf(number), 15u);
    StatFieldPtr signedNumber = Field<IntFieldAttributes>();
    signedNumber->SetValue(i4);
    EXPECT_EQ(IntOf(signedNumber), -1);
}

TEST(FieldModelTest, GoldenByteForms) {
    struct Case {
        const char* name;
        StatFieldPtr field;
        VARIANT value;
        const char* hex;
    } cases[] = {
        {"uint 300", Field<UintFieldAttributes>(), stat_test::UintVariant(300), "81 2C"},
        {"int -2", Field<IntFieldAttributes>(), stat_test::IntVariant(-2), "FE FF FF FF"},
        {"date 40000", Field<DateFieldAttributes>(), DateVariant(40000.9), "C0 9C 40"},
        {"time 0.5", Field<TimeFieldAttributes>(), DateVariant(0.5), "C0 A8 C0"},
        {"time 1/3", Field<TimeFieldAttributes>(), DateVariant(1.0 / 3.0), "C0 70 80"},
        {"datetime", Field<TimeStampFieldAttributes>(), DateVariant(40000.5), "C0 9C 40 C0 A8 C0"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.field->SetValue(c.value);
        EXPECT_EQ(Written(c.field), c.hex);
        // Reads the expected bytes into a fresh field, so reading is checked against the fixed
        // form and not only against this code's own output.
        StatFieldPtr back = c.field->GetAttributes()->CreateField();
        ReadInto(back, c.hex);
        EXPECT_EQ(Written(back), c.hex);
        EXPECT_EQ(back->Compare(c.field), 0);
    }
    StatFieldPtr text = Field<StringFieldAttributes>();
    text->SetValue(BstrVariant(L"abc").get());
    // The second byte counts the three letters, the first the four bytes that follow it.
    EXPECT_EQ(Written(text), "04 03 61 62 63");
}

TEST(FieldModelTest, DatetimeDropsFractionsOfASecond) {
    StatFieldPtr stamp = Field<TimeStampFieldAttributes>();
    // 0.4 of a second past noon. Only whole seconds are stored, so the value read back is exactly
    // noon, 40000.5.
    stamp->SetValue(DateVariant(40000.5 + 0.4 / 86400));
    StatFieldPtr back = stamp->GetAttributes()->CreateField();
    ReadInto(back, Written(stamp));
    EXPECT_EQ(DateOf(back), 40000.5);
}

// Seconds read from a file and written again give the same seconds, for every second of a day
// (the read divides by 60, 60 and 24; the write multiplies back and must not land one below).
TEST(FieldModelTest, EverySecondOfADaySurvivesAReadAndARewrite) {
    const AttributeFieldSetPtr attrs = std::make_shared<AttributeFieldSet>(std::vector<FieldAttributesPtr>{
        std::make_shared<TimeFieldAttributes>(L"t", 0, L""), std::make_shared<TimeStampFieldAttributes>(L"s", 0, L"")});
    int failures = 0;
    for (uint32_t second = 0; second < 86400; ++second) {
        // The larger the day number, the fewer bits a double has left for the time, so rounding is
        // tried at day 0 and at two large days.
        for (uint32_t day : {0u, 40000u, 47000u}) {
            ByteVector bytes;
            ByteWriter w(bytes);
            // The bytes follow the field order of the set: the seconds of the time field, then the
            // day and the seconds of the datetime field.
            w.WriteCompressed(second);
            w.WriteCompressed(day);
            w.WriteCompressed(second);
            w.Cut();
            FieldSetPtr set = CreateFieldSet(attrs);
            unicore::file_vector_shared source(bytes);
            unicore::vector_reader reader(source);
            set->Read(reader);
            ByteVector again;
            ByteWriter w2(again);
            set->Write(w2);
            w2.Cut();
            // Every mismatch is counted but only the first four are reported, which keeps a broad
            // failure readable.
            if (again != bytes && ++failures < 5) ADD_FAILURE() << "day " << day << " second " << second;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(FieldModelTest, CompareRules) {
    StatFieldPtr a = Field<DateFieldAttributes>(), b = Field<DateFieldAttributes>();
    a->SetValue(DateVariant(10.0));
    b->SetValue(DateVariant(9.0));
    EXPECT_EQ(a->Compare(b), 1);
    EXPECT_EQ(b->Compare(a), -1);
    // Comparing different field types throws, whereas Aggregate passes over such a field.
    EXPECT_EQ(Error([&] { a->Compare(Field<TimeFieldAttributes>()); }), "std: Field type mismatch");
    StatFieldPtr s1 = Field<StringFieldAttributes>(), s2 = Field<StringFieldAttributes>();
    s1->SetValue(BstrVariant(L"ab").get());
    s2->SetValue(BstrVariant(L"abc").get());
    // For strings only the sign of the result is relied on, not the exact values 1 and -1.
    EXPECT_LT(s1->Compare(s2), 0);
    EXPECT_GT(s2->Compare(s1), 0);
    StatFieldPtr u1 = Field<UintFieldAttributes>(), u2 = Field<UintFieldAttributes>();
    // As a signed number 4000000000 would be negative and sort below 1, so this pair proves that
    // the comparison is unsigned.
    u1->SetValue(stat_test::UintVariant(4000000000u));
    u2->SetValue(stat_test::UintVariant(1));
    EXPECT_EQ(u1->Compare(u2), 1);
}

TEST(FieldModelTest, AttributeComparisonOrder) {
    FieldAttributesPtr base = std::make_shared<UintFieldAttributes>(L"b", AggregateMin, L"x");
    struct Case {
        const char* name;
        FieldAttributesPtr other;
        int expected;
    } cases[] = {
        {"same", std::make_shared<UintFieldAttributes>(L"b", AggregateMin, L"x"), 0},
        {"aggregate first", std::make_shared<StringFieldAttributes>(L"a", AggregateMax, L"a"), -1},
        {"then type", std::make_shared<IntFieldAttributes>(L"a", AggregateMin, L"a"), -1},
        {"then tag", std::make_shared<UintFieldAttributes>(L"a", AggregateMin, L"z"), 1},
        {"then text", std::make_shared<UintFieldAttributes>(L"b", AggregateMin, L"y"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base->Compare(c.other), c.expected);
    }
    EXPECT_EQ(Error([&] { base->Compare(nullptr); }), "unicore: can not compare with null field attributes");
    AttributeFieldSet one({base}), two({base, base});
    // Both sets begin with the same attributes, so the one with more fields is the greater.
    EXPECT_EQ(AttributeFieldSet::Compare(two, one), 1);
    EXPECT_EQ(AttributeFieldSet::Compare(one, two), -1);
}

TEST(FieldSetTest, ValuesByTagCloneCompareAndAggregate) {
    AttributeFieldSetPtr attrs = std::make_shared<AttributeFieldSet>(
        std::vector<FieldAttributesPtr>{std::make_shared<UintFieldAttributes>(L"n", AggregateSum, L""),
                                        std::make_shared<IntFieldAttributes>(L"m", AggregateMin, L"")});
    FieldSetPtr a = CreateFieldSet(attrs);
    a->SetValue(L"n", stat_test::UintVariant(5));
    a->SetValue(L"m", stat_test::IntVariant(-3));
    EXPECT_EQ(a->GetValue(L"n").uintVal, 5u);
    EXPECT_EQ(Error([&] { a->GetValue(L"N"); }), "std: invalid field tag");
    // The set has two fields, at 0 and 1, so 2 is the first position out of range.
    EXPECT_EQ(Error([&] { a->GetFieldAt(2); }), "unicore: out of range");
    FieldSetPtr b = a->Clone(attrs);
    EXPECT_EQ(a->Compare(b), 0);
    b->SetValue(L"m", stat_test::IntVariant(-10));
    // The n fields are equal, so the m fields decide: -3 is greater than -10.
    EXPECT_EQ(a->Compare(b), 1);
    a->Aggregate(b);
    // Each field follows its own aggregate: n is 5 + 5 = 10 and m is min(-3, -10) = -10.
    EXPECT_EQ(a->GetValue(L"n").uintVal, 10u);
    EXPECT_EQ(a->GetValue(L"m").intVal, -10);
    EXPECT_EQ(b->GetValue(L"n").uintVal, 5u);  // the clone is a copy
    AttributeFieldSetPtr other = std::make_shared<AttributeFieldSet>(
        std::vector<FieldAttributesPtr>{std::make_shared<UintFieldAttributes>(L"n", AggregateSum, L"")});
    FieldSetPtr c = CreateFieldSet(other);
    // Sets with different attributes are refused as a whole, even though the first field is the
    // same in both.
    EXPECT_EQ(Error([&] { a->Aggregate(c); }), "unicore: Different field sets");
    EXPECT_EQ(Error([&] { a->Compare(c); }), "unicore: cannot compare different field set");
    EXPECT_EQ(Error([&] { a->Clone(other); }), "std: can not clone");
    ByteVector bytes;
    ByteWriter w(bytes);
    a->Write(w);
    // The values follow one another without tags or separators: 10 in one byte, then -10 in four.
    EXPECT_EQ(ToHex(bytes), "0A F6 FF FF FF");
}

TEST(FormatIdTest, ValidityAndComparison) {
    EXPECT_TRUE(IsValidFormatId("Org.View_Stat"));
    EXPECT_TRUE(IsValidFormatId("org.view_stat"));
    // An empty id counts as valid, while a hyphen, a digit or bytes outside ASCII make an id
    // invalid.
    EXPECT_TRUE(IsValidFormatId(""));
    EXPECT_FALSE(IsValidFormatId("org-view"));
    EXPECT_FALSE(IsValidFormatId("stat2"));
    EXPECT_FALSE(IsValidFormatId("\xD0\xB0"));
    // Ids are compared without regard to letter case, which is why files marked Org.Test and
    // org.test can be merged.
    EXPECT_EQ(CompareFormatIds("Org.View_Stat", "org.view_stat"), 0);
    EXPECT_NE(CompareFormatIds("org.a", "org.b"), 0);
}
