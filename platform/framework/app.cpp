/*
 * Registers one application object for the process and drives it from start to exit code.
 * AfxWinMain records the thread and arguments, then InitInstance decides between the pump and an
 * immediate exit. Run alternates idle calls with messages, and the WM_QUIT value travels through
 * m_nExitCode to ExitInstance.
 */
#include "platform/framework/app.h"

#include "platform/messages/termination_signals.h"
#include "platform/shell/shell_backend.h"

#include "platform/base/dcheck.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"

namespace {

CWinApp* g_app = nullptr;

}  // namespace

void CCommandLineInfo::ParseParam(const wchar_t* param, BOOL flag, BOOL) {
    if (!flag && m_strFileName.empty()) m_strFileName = param;
}

CWinApp::CWinApp() { g_app = this; }

// An object constructed later has taken over the pointer, so only the one still registered clears
// it.
CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::OnIdle(LONG) { return FALSE; }

BOOL CWinApp::ProcessThreadMessage(const MSG&) { return FALSE; }

int CWinApp::Run() {
    // The pump of the main thread: the one AfxWinMain (or the application itself) named.
    ORVO_DCHECK(m_nThreadID == 0 || m_nThreadID == GetCurrentThreadId());
    for (;;) {
        MSG msg;
        // PM_NOREMOVE leaves a found message for GetMessageW below; once OnIdle answers FALSE,
        // that call blocks rather than spins. The count restarts at 0 after each message.
        for (LONG count = 0; !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && OnIdle(count); ++count) {}
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            m_nExitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got < 0) continue;
        // A null hwnd marks a message posted to the thread, so no window procedure would get it.
        if (msg.hwnd == nullptr && ProcessThreadMessage(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return ExitInstance();
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
    for (size_t i = 0; i < m_arguments.size(); ++i) {
        std::wstring param = m_arguments[i];
        BOOL flag = !param.empty() && (param[0] == L'-' || param[0] == L'/');
        // "/s" arrives as "s" with flag TRUE; a lone "-" arrives as an empty flag.
        if (flag) param.erase(0, 1);
        info.ParseParam(param.c_str(), flag, i + 1 == m_arguments.size());
    }
}

CWinApp* AfxGetApp() { return g_app; }

int AfxWinMain(CWinApp& app, int argc, char** argv) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    app.m_nThreadID = GetCurrentThreadId();
    app.m_arguments.clear();
    for (int i = 1; i < argc; ++i) app.m_arguments.push_back(platform::Utf8ToUtf16(argv[i]));
    int code;
    if (!app.InitInstance()) {
        // InitInstance may have made the window before it failed.
        CWindow* main = app.GetMainWnd();
        if (main && main->IsWindow()) main->DestroyWindow();
        code = app.ExitInstance();
    } else {
        // From the pump on: before it, nothing waits for the end (a delayed start sleeps).
        platform::QuitOnTerminationSignals quitOnSignals(app.m_nThreadID);
        code = app.Run();
    }
    // The desktop's icon and dialogs go before the process's static objects do.
    platform::shell::ShutdownBackend();
    return code;
}

void AfxEnableControlContainer() {}
