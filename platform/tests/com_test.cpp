/*
 * Exercises the COM helpers: length-prefixed strings, variant conversion, OLE dates, GUID text and
 * the error exception. Values are converted to another form and mostly back again, and bad input
 * is checked for its exact HRESULT. Ownership runs through all of it: strings and variants that
 * hold text are allocated by one call and must be released by its matching free or clear call.
 */
#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/com_error.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"

namespace {

// Takes the length from the BSTR and not from the first NUL, so embedded NULs survive. A null BSTR
// counts as empty text.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The variant owns the allocated string, so whoever receives it must pass it to VariantClear.
VARIANT Bstr(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

}  // namespace

TEST(BstrTest, KeepsUnitsWithTheirLengthAndEmbeddedNuls) {
    const wchar_t units[] = {L'a', 0, 0x0416, L'b'};
    BSTR b = SysAllocStringLen(units, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(SysStringByteLen(b), 4 * sizeof(wchar_t));
    EXPECT_EQ(std::memcmp(b, units, sizeof units), 0);
    // A terminator follows the 4 counted units, but the length does not include it.
    EXPECT_EQ(b[4], 0);
    SysFreeString(b);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // Null text gives a null BSTR, whereas empty text below gives a real string of length 0 that
    // still has to be freed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

// Text is trimmed and parsed, then checked against the target's range: -1 and 4294967296 (2^32)
// both fall outside an unsigned 32-bit value and report overflow, while "abc" is a type mismatch.
// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
TEST(VariantTest, ChangeTypeConvertsAndReportsFailures) {
    struct Case {
        const char* name;
        VARIANT source;
        VARTYPE target;
        HRESULT hr;
        LONGLONG value;
    } cases[] = {
        {"text 15 to uint", Bstr(L"15"), VT_UINT, S_OK, 15},
        {"text -7 to int", Bstr(L" -7 "), VT_INT, S_OK, -7},
        {"text abc to uint", Bstr(L"abc"), VT_UINT, DISP_E_TYPEMISMATCH, 0},
        {"i4 -1 to uint", I4(-1), VT_UINT, DISP_E_OVERFLOW, 0},
        {"i4 -1 to int", I4(-1), VT_INT, S_OK, -1},
        {"text 4294967296 to uint", Bstr(L"4294967296"), VT_UINT, DISP_E_OVERFLOW, 0},
        {"text 2.5 to int (to even)", Bstr(L"2.5"), VT_INT, S_OK, 2},
        {"text 3.5 to int (to even)", Bstr(L"3.5"), VT_INT, S_OK, 4},
    };
    // The reference is not const because each row owns its source variant and the loop clears it
    // at the end.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.source, 0, c.target), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.target);
            // The member read must match the target type: -1 read through uintVal would widen to
            // 4294967295.
            EXPECT_EQ(c.target == VT_UINT ? static_cast<LONGLONG>(out.uintVal) : out.intVal, c.value);
        } else {
            // After a failed conversion the destination still holds nothing, so clearing it is
            // harmless.
            EXPECT_EQ(out.vt, VT_EMPTY);
        }
        VariantClear(&out);
        VariantClear(&c.source);
    }
    // VT_NULL has no numeric value; it is refused, not turned into 0.
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_INT), DISP_E_TYPEMISMATCH);
}

// Source and destination are the same variant here, so the conversion has to finish reading the
// old text before it releases it.
TEST(VariantTest, ChangeTypeInPlaceFreesTheOldText) {
    VARIANT v = Bstr(L"42");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UINT), S_OK);
    EXPECT_EQ(v.vt, VT_UINT);
    EXPECT_EQ(v.uintVal, 42u);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(v.bstrVal), L"42");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    // VariantCopy duplicates the string. With a shared pointer, the two VariantClear calls below
    // would free it twice.
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    EXPECT_EQ(Text(copy.bstrVal), L"42");
    VariantClear(&copy);
    VariantClear(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

// Day 0 is 30.12.1899. A value on day 0 prints only its time, and a value at midnight only its
// date. In a negative value the fraction still counts forward from midnight: -1.25 is day -1
// (29.12.1899) plus 0.25 of a day, 6:00.
TEST(OleDateTest, TextFormUsesTheFixedLocale) {
    struct Case {
        DATE value;
        const wchar_t* text;
    } cases[] = {
        {0.0, L"0:00:00"},
        {0.75, L"18:00:00"},
        {40000.0, L"06.07.2009"},
        {40000.75, L"06.07.2009 18:00:00"},
        {2.0 + 1.0 / 86400.0, L"01.01.1900 0:00:01"},
        {-1.25, L"29.12.1899 6:00:00"},
        {40000.0 + 86399.6 / 86400.0, L"07.07.2009"},  // rounds to the next midnight
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value);
        BSTR text = nullptr;
        ASSERT_EQ(VarBstrFromDate(c.value, LOCALE_USER_DEFAULT, 0, &text), S_OK);
        EXPECT_EQ(Text(text), c.text);
        // A start value far from every row, so a parse that stored nothing would fail the
        // comparison.
        DATE back = -99;
        EXPECT_EQ(VarDateFromStr(text, LOCALE_USER_DEFAULT, 0, &back), S_OK);
        // The text holds whole seconds, so the way back may differ by up to one. The last row
        // returns as 40001.0, which is 0.4 s away from its source.
        EXPECT_NEAR(back, c.value, 1.0 / 86400.0);
        SysFreeString(text);
    }
    DATE d;
    EXPECT_EQ(VarDateFromStr(L"yesterday", 0, 0, &d), DISP_E_TYPEMISMATCH);
}

TEST(OleDateTest, SystemTimeRoundTrip) {
    SYSTEMTIME t = {2011, 3, 0, 7, 9, 5, 30, 0};
    double value = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&t, &value));
    // 7 March 2011 is day 40609, and the time of day is 32730 seconds divided by 86400.
    EXPECT_NEAR(value, 40609.0 + (9 * 3600 + 5 * 60 + 30) / 86400.0, 1e-9);
    SYSTEMTIME back = {};
    ASSERT_TRUE(VariantTimeToSystemTime(value, &back));
    EXPECT_EQ(back.wYear, 2011);
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 7);
    // The input carried weekday 0, so the 1 was computed from the date and not copied through.
    EXPECT_EQ(back.wDayOfWeek, 1);  // a Monday
    EXPECT_EQ(back.wHour, 9);
    EXPECT_EQ(back.wMinute, 5);
    EXPECT_EQ(back.wSecond, 30);
    SYSTEMTIME bad = {2011, 13, 0, 7, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &value));
}

TEST(GuidTest, TextFormsRoundTrip) {
    GUID g;
    ASSERT_EQ(UuidCreate(&g), RPC_S_OK);
    // A random GUID carries version 4 in the top four bits of Data3 and the variant, binary 10, in
    // the top two bits of Data4[0].
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    wchar_t com[39];
    // The braced form is 38 characters plus the terminator. The returned count includes the
    // terminator, and a buffer of 38 gives 0.
    ASSERT_EQ(StringFromGUID2(g, com, 39), 39);
    EXPECT_EQ(com[0], L'{');
    EXPECT_EQ(com[37], L'}');
    EXPECT_EQ(StringFromGUID2(g, com, 38), 0);
    // Written again so that the parse below does not depend on what the refused call left in the
    // buffer.
    StringFromGUID2(g, com, 39);
    GUID parsed;
    ASSERT_EQ(CLSIDFromString(com, &parsed), NOERROR);
    EXPECT_TRUE(parsed == g);
    RPC_WSTR rpc = nullptr;
    ASSERT_EQ(UuidToStringW(&g, &rpc), RPC_S_OK);
    // Copied before the release, because RpcStringFreeW frees the text and resets the pointer to
    // null.
    std::wstring lower(rpc);
    RpcStringFreeW(&rpc);
    EXPECT_EQ(rpc, nullptr);
    ASSERT_EQ(lower.size(), 36u);
    // Skips the opening brace and stops before the closing one, leaving the 36 characters both
    // forms share. The RPC form is lower case, hence the towupper.
    std::wstring upperInner(com + 1, 36);
    for (size_t i = 0; i < lower.size(); ++i) EXPECT_EQ(std::towupper(lower[i]), upperInner[i]);
    GUID fromRpc;
    ASSERT_EQ(UuidFromStringW(const_cast<wchar_t*>(lower.c_str()), &fromRpc), RPC_S_OK);
    EXPECT_TRUE(fromRpc == g);
}

// Hex digits are accepted in either case but written in upper case. The fourth text group starts
// Data4, so its 88 lands in Data4[0] and the final FF in Data4[7].
TEST(GuidTest, KnownValueAndMalformedTexts) {
    GUID g;
    ASSERT_EQ(CLSIDFromString(L"{00112233-4455-6677-8899-AaBbCcDdEeFf}", &g), NOERROR);
    EXPECT_EQ(g.Data1, 0x00112233u);
    EXPECT_EQ(g.Data2, 0x4455);
    EXPECT_EQ(g.Data3, 0x6677);
    EXPECT_EQ(g.Data4[0], 0x88);
    EXPECT_EQ(g.Data4[7], 0xFF);
    wchar_t text[39];
    StringFromGUID2(g, text, 39);
    EXPECT_STREQ(text, L"{00112233-4455-6677-8899-AABBCCDDEEFF}");
    // Each text breaks one rule: empty, no braces, a digit short, a letter that is not hex, a
    // wrong separator, and a character after the closing brace.
    const wchar_t* bad[] = {L"",
                            L"00112233-4455-6677-8899-AABBCCDDEEFF",
                            L"{00112233-4455-6677-8899-AABBCCDDEEF}",
                            L"{00112233-4455-6677-8899-AABBCCDDEEFG}",
                            L"{00112233+4455-6677-8899-AABBCCDDEEFF}",
                            L"{00112233-4455-6677-8899-AABBCCDDEEFF}x"};
    for (const wchar_t* b : bad) {
        // The trace shows the text's length, so a failing row is found by its size; both
        // 38-character rows share one label.
        SCOPED_TRACE(testing::Message() << std::wstring(b).size());
        EXPECT_EQ(CLSIDFromString(b, &g), CO_E_CLASSSTRING);
    }
    // The set drops duplicates, so 100 entries mean that no two of the generated GUIDs were equal.
    std::set<std::wstring> seen;
    for (int i = 0; i < 100; ++i) {
        UuidCreate(&g);
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ComErrorTest, CarriesTheResult) {
    try {
        _com_issue_error(E_OUTOFMEMORY);
        // Reached only if the call returns instead of throwing.
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    }
}
