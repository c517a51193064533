#include "common/postponed_exec.h"

#include "platform/process.h"

namespace OrvoCommon {

namespace {

const wchar_t kWindowClass[] = L"OrvoPostponedExecWindow";

}  // namespace

PostponedExec::PostponedExec() : impl(new Impl) {}

PostponedExec::~PostponedExec() { Stop(); }

void PostponedExec::Post(const Function& f) {
    if (!f) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!impl) return;
    impl->Post(f);
}

void PostponedExec::Stop() {
    Impl* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken = impl;
        impl = nullptr;
    }
    if (taken) taken->Shutdown();
}

PostponedExec::Impl::Impl() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Impl::WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        RegisterClassExW(&wc);
    });
    hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), this);
}

PostponedExec::Impl::~Impl() {
    // Whatever is still queued runs once more before the list goes.
    ExecuteAll();
}

void PostponedExec::Impl::Post(const Function& f) {
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.push_back(f);
    }
    // Without a window (it could not be made, or was closed from outside) the function waits
    // for Stop.
    if (HWND window = hwnd.load()) PostMessageW(window, kExecuteMessage, 0, 0);
}

void PostponedExec::Impl::ExecuteAll() {
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        running.splice(running.end(), queue);
    }
    // Functions posted from now on wait for the next message. A nested run (a posted function
    // that pumps messages, or Stop from inside one) continues this list first, so the order
    // stays the posting order and nothing runs twice.
    ++depth;
    while (!running.empty()) {
        Function f = std::move(running.front());
        running.pop_front();
        try {
            f();
        } catch (...) {
        }
    }
    --depth;
}

void PostponedExec::Impl::Shutdown() {
    HWND window = hwnd.exchange(nullptr);
    if (window) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        // Only the creating thread can destroy the window; from elsewhere it closes itself.
        if (!DestroyWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    }
    shut_down = true;
    ExecuteAll();
    FinishIfDone();
}

void PostponedExec::Impl::FinishIfDone() {
    if (shut_down && depth == 0) delete this;
}

LRESULT CALLBACK PostponedExec::Impl::WindowProc(HWND hwnd, UINT msg, WPARAM wParam,
                                                 LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return TRUE;
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == kExecuteMessage) {
        self->ExecuteAll();
        // A function that stopped the executor left the freeing to this outermost run.
        self->FinishIfDone();
        return 0;
    }
    if (self && msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd.store(nullptr);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace OrvoCommon
