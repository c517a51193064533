#pragma once
// Turns the clicks a desktop's notification area reports into the events the original shell
// gives a tray window. Panels that speak StatusNotifierItem send one activation per click and
// never a double click; XEmbed icons see the double click themselves. Two activations within
// the double-click time make a double click, as the original shell's own icons do.
#include "platform/base/types.h"
#include "platform/shell/headless_shell.h"

namespace platform {
namespace shell {

class ClickTranslator {
public:
    enum class Input { Activate, DoubleActivate, ContextMenu };

    // The event for one input at tick now (GetTickCount).
    HeadlessShell::Event Translate(Input input, DWORD now, UINT doubleClickTime) {
        switch (input) {
        case Input::ContextMenu: pending_ = false; return HeadlessShell::Event::ContextMenu;
        case Input::DoubleActivate:
            if (!pending_) return HeadlessShell::Event::DoubleClick;
            pending_ = false;
            return HeadlessShell::Event::SecondClick;
        case Input::Activate: break;
        }
        if (pending_ && now - firstClick_ <= doubleClickTime) {
            pending_ = false;
            return HeadlessShell::Event::SecondClick;
        }
        pending_ = true;
        firstClick_ = now;
        return HeadlessShell::Event::Click;
    }

private:
    bool pending_ = false;  // a first click was delivered, no second yet
    DWORD firstClick_ = 0;
};

}  // namespace shell
}  // namespace platform
