/*
 * Turns the embedded XML document into the engine's user texts and composes tooltips, balloon
 * texts and error messages from them. The document is registered as a program resource, found
 * again through the resource functions, parsed, and kept in one object for the process. The Make
 * functions read that object through Instance, so the first of them to need a text triggers the
 * load. What could not be loaded shows up as empty text, not as an error.
 */
#include "update_engine/settings/update_util_strings.h"

#include <algorithm>
#include <cstring>

#include <tinyxml.h>

#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/resources/resources.h"
#include "update_engine/base/update_helpers.h"
#include "update_engine/settings/registry_helper.h"
#include "update_engine/settings/strings_xml.h"

namespace UpdateUtil {

namespace {

// Registers the document as a resource of the program (once, also when asked for during static
// initialisation).
void RegisterDocument() {
    // The function-local static makes repeated calls harmless. The length leaves out the
    // terminating NUL, so the resource holds only the XML text.
    static const platform::ResourceRegistrar registrar(MAKEINTRESOURCEW(ID_ORVO_UPDATE_UTIL_STRINGS_XML),
                                                       MAKEINTRESOURCEW(ORVO_RT_HTML_ID), UpdateUtilStringsXml(),
                                                       std::strlen(UpdateUtilStringsXml()));
}

// Exists for its initialiser alone, which registers the document at program start even if no text
// is ever requested.
[[maybe_unused]] const bool kDocumentRegistered = (RegisterDocument(), true);

std::string LoadDocument() {
    // Static initialisation in another source file may ask for a text before kDocumentRegistered
    // is set, so the registration is ensured here too.
    RegisterDocument();
    HRSRC found =
        FindResourceW(nullptr, MAKEINTRESOURCEW(ID_ORVO_UPDATE_UTIL_STRINGS_XML), MAKEINTRESOURCEW(ORVO_RT_HTML_ID));
    if (!found) return std::string();
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return std::string();
    // The length comes from the resource, because its data need not end in a NUL.
    return std::string(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

// Drops blanks at both ends and keeps inner ones: two blanks, "a b" and one blank give begin 2,
// end 4 and a length of 3. A text of blanks alone becomes empty.
std::wstring Trimmed(std::wstring text) {
    const wchar_t* blanks = L" \t\r\n";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::wstring::npos) return std::wstring();
    const size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

}  // namespace

UpdateUtilStrings UpdateUtilStrings::FromDocument(const std::string& xml) {
    UpdateUtilStrings strings;
    TiXmlDocument doc;
    OrvoCommon::ParseXmlText(doc, xml);
    // A document that does not parse, or has another root element, yields an object with all texts
    // empty.
    if (doc.Error()) return strings;
    const TiXmlElement* root = doc.RootElement();
    if (!root || root->ValueStr() != "strings") return strings;
    // Each row ties an element name to the member it fills, so a new text needs a row here, a
    // member and an element in the document. The pointers refer to the local object and are used
    // only before it is returned.
    const std::pair<const char*, std::wstring*> fields[] = {
        {"NEED_AUTH", &strings.NEED_AUTH},
        {"AUTH_FAIL_DESCR", &strings.AUTH_FAIL_DESCR},
        {"CONNECT_FAIL_DESCR", &strings.CONNECT_FAIL_DESCR},
        {"ICON_TOOLTIP_UPDATES_DURING_TITLE", &strings.ICON_TOOLTIP_UPDATES_DURING_TITLE},
        {"ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN", &strings.ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN},
        {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_1", &strings.ICON_TOOLTIP_UPDATES_AVAILABLE_END_1},
        {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_2", &strings.ICON_TOOLTIP_UPDATES_AVAILABLE_END_2},
        {"ICON_TOOLTIP_UPDATES_AVAILABLE_END_11", &strings.ICON_TOOLTIP_UPDATES_AVAILABLE_END_11},
        {"ICON_TOOLTIP_SYNCHRONIZE_FAIL", &strings.ICON_TOOLTIP_SYNCHRONIZE_FAIL},
        {"TRAY_BALLOON_UPDATES_AVAILABLE_HEAD", &strings.TRAY_BALLOON_UPDATES_AVAILABLE_HEAD},
        {"TRAY_BALLOON_UPDATES_AVAILABLE_TITLE", &strings.TRAY_BALLOON_UPDATES_AVAILABLE_TITLE},
    };
    for (const auto& field : fields) {
        const TiXmlElement* element = root->FirstChildElement(field.first);
        const char* text = element ? element->GetText() : nullptr;
        // A missing element and one without text both leave the member empty. If an element occurs
        // twice, the first one counts.
        if (text) *field.second = Trimmed(Utf8ToWide(text));
    }
    return strings;
}

const UpdateUtilStrings& UpdateUtilStrings::Instance() {
    // Initialised once even when several threads call at the same time. The result is kept
    // whatever it holds, so a document that was not found is not looked for again.
    static const UpdateUtilStrings strings = FromDocument(LoadDocument());
    return strings;
}

std::wstring MakeSynchronizeTooltip(int synchronizeState) {
    const UpdateUtilStrings& s = UpdateUtilStrings::Instance();
    if (synchronizeState == 0) return s.GetUpdatesDuringTitle();
    if (synchronizeState == 1) return s.GetSynchronizeFail();
    return std::wstring();
}

std::wstring MakeUpdatesAvailableTooltip(unsigned count) {
    if (count == 0) return std::wstring();
    const UpdateUtilStrings& s = UpdateUtilStrings::Instance();
    // The stored beginning lost its trailing blank in Trimmed, hence the one added here. The
    // number itself comes from SelectPluralForm: a count of 2 gives "Доступно 2 актуальных
    // обновления."
    return s.GetUpdatesAvailableBegin() + L" " +
           SelectPluralForm(count, s.GetUpdatesAvailableEnd1(), s.GetUpdatesAvailableEnd2(),
                            s.GetUpdatesAvailableEnd11());
}

std::shared_ptr<std::vector<std::wstring>> CollectUnnotifiedTitles(
    const std::shared_ptr<const UpdatesByName>& updates) {
    // The result is never null, even for null updates; MakeUpdatesBalloonText dereferences it
    // without a check.
    auto titles = std::make_shared<std::vector<std::wstring>>();
    if (!updates) return titles;
    for (const auto& entry : *updates) {
        if (RegistryHelper::IsUpdateUnnotified(entry.second.parsedName)) titles->push_back(entry.second.title);
    }
    return titles;
}

bool MakeUpdatesBalloonText(const std::shared_ptr<const UpdatesByName>& updates, std::wstring& title,
                            std::wstring& text) {
    const UpdateUtilStrings& s = UpdateUtilStrings::Instance();
    // Set before the early returns, so the caller gets the title even when the result is false.
    title = s.GetBalloonTitle();
    text.clear();
    if (!updates || updates->empty()) return false;
    const auto titles = CollectUnnotifiedTitles(updates);
    if (titles->empty()) return false;
    text = s.GetBalloonHead() + L" ";
    // Five titles A to E give "A, B, C, ..." after the head, three give "A, B, C." and two give
    // "A, B."
    const size_t shown = std::min<size_t>(titles->size(), 3);
    for (size_t i = 0; i < shown; ++i) {
        if (i) text += L", ";
        text += (*titles)[i];
    }
    text += titles->size() > shown ? L", ..." : L".";
    return true;
}

std::wstring MakeConnectErrorText(const std::wstring& exceptionText) {
    return FormatExceptionText(UpdateUtilStrings::Instance().GetConnectFailDescr(), exceptionText);
}

std::wstring MakeAuthErrorText(const std::wstring& exceptionText) {
    return FormatExceptionText(UpdateUtilStrings::Instance().GetAuthFailDescr(), exceptionText);
}

}  // namespace UpdateUtil
