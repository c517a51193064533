#pragma once
// Parsing XML text from outside the process with TinyXML.
//
// TinyXML is lenient with "&": the references &amp; &lt; &gt; &quot; &apos; &#N; &#xN; are
// decoded, any other "&" is dropped with nothing in its place ("a & b" reads "a  b", "&nbsp;"
// reads "nbsp;"), in element text and attribute values alike, and the document still parses.
// CDATA sections keep it. What this program writes escapes its "&"s or holds none, so only text
// written elsewhere (descriptions, server answers) can lose one.
#include <string>

#include <tinyxml.h>

namespace OrvoCommon {

// TinyXML skips the whole length of a UTF-8 lead byte even when the text ends inside the
// sequence, reading up to three bytes past the terminator. Parsing a copy padded with NULs keeps
// every such read inside the buffer. Text after an embedded NUL is not seen, as before.
void ParseXmlText(TiXmlDocument& document, const std::string& text, TiXmlEncoding encoding = TIXML_ENCODING_UTF8);

// How much of a text that failed to parse its error quotes.
constexpr size_t kQuotedXmlPrefix = 256;

// A text from outside quoted in an error: the whole text up to kQuotedXmlPrefix bytes, else its
// first kQuotedXmlPrefix bytes (cut at a character boundary of UTF-8) followed by "...".
std::string QuotedPrefix(const std::string& text);

// The reason of a parse failure: "Ошибка при разборе XML: " (ANSI code page) and the text's
// QuotedPrefix, so that a large answer never becomes an error text or a log line.
std::string XmlParseErrorText(const std::string& text);

}  // namespace OrvoCommon
