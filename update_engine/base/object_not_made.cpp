/*
 * Composes one readable text for a failed creation and stores it twice: wide for Text(), and in
 * ANSI as the base exception's message.
 */
#include "update_engine/base/object_not_made.h"

#include "common/strings.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/sync.h"

namespace UpdateUtil {

namespace {

std::wstring Describe(const std::wstring& what, const std::wstring& name, DWORD error) {
    std::wstring text = L"Can't create " + what + L" \"" + name + L"\": error " + std::to_wstring(error) + L" (" +
                        platform::ErrorText(error) + L")";
    const std::string problem = platform::NamedObjectProblem();
    if (!problem.empty()) text += L"; " + platform::Utf8ToUtf16(problem);
    return text;
}

}  // namespace

ObjectNotMade::ObjectNotMade(const std::wstring& what, const std::wstring& name, DWORD error)
    : ObjectNotMade(Describe(what, name, error)) {}

// The base is initialised before text_, so the text is converted while still whole and moved from
// only afterwards.
ObjectNotMade::ObjectNotMade(std::wstring text) : unicore::exception(WideToAnsi(text)), text_(std::move(text)) {}

}  // namespace UpdateUtil
