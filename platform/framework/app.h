#pragma once
// The framework's application object (the subset of MFC's CWinApp the system uses): the
// initialisation and exit of the program, its main window, the message pump of the main thread
// with a map of thread messages, and the command line. One application object runs at a time;
// its owner (normally main()) builds it, hands it to AfxWinMain and destroys it afterwards.
//
//     class MyApp : public CWinApp {
//         BOOL InitInstance() override;
//         BEGIN_THREAD_MSG_MAP(MyApp, CWinApp)
//             ON_THREAD_MESSAGE(WM_USER + 1, OnStart)   // void OnStart(WPARAM, LPARAM)
//         END_THREAD_MSG_MAP(CWinApp)
//     };
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/messages/windows.h"

// The command line as the framework hands it out: every argument after the program name, in
// order. An argument written with a leading "-" or "/" is a flag; the sign is stripped.
class CCommandLineInfo {
public:
    virtual ~CCommandLineInfo() = default;
    // One argument; last is TRUE for the final one. The base class keeps the first argument
    // that is no flag as the file name and ignores the rest.
    virtual void ParseParam(const wchar_t* param, BOOL flag, BOOL last);

    std::wstring m_strFileName;
};

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE ends the program at once (AfxWinMain then calls ExitInstance).
    virtual BOOL InitInstance() { return TRUE; }
    // The program's exit code: the WPARAM of the WM_QUIT that ended the pump (0 before one).
    virtual int ExitInstance() { return m_nExitCode; }
    // The message pump of the main thread until WM_QUIT, then ExitInstance. Thread messages go
    // to the thread-message map first; what it does not handle, and every window message, is
    // dispatched. While the queue is empty OnIdle is called with a growing count until it
    // answers FALSE.
    virtual int Run();
    virtual BOOL OnIdle(LONG count);
    virtual CWindow* GetMainWnd() { return m_pMainWnd; }
    // The thread-message map; TRUE when the message was handled.
    virtual BOOL ProcessThreadMessage(const MSG& msg);

    // Hands every argument of the command line to info.ParseParam.
    void ParseCommandLine(CCommandLineInfo& info);

    CWindow* m_pMainWnd = nullptr;
    // The thread that runs InitInstance and the pump (set by AfxWinMain).
    DWORD m_nThreadID = 0;
    // The arguments after the program name.
    std::vector<std::wstring> m_arguments;

protected:
    int m_nExitCode = 0;
};

// One entry of a thread-message map: a message and the member that handles it (its WPARAM and
// LPARAM are handed on).
template <class T>
struct ThreadMessageEntry {
    UINT message;
    void (T::*handler)(WPARAM, LPARAM);
};

// The map is GetMessageMap(), a table of the class's entries in the order written; a message it
// does not name goes to the base class's map.
#define BEGIN_THREAD_MSG_MAP(theClass, baseClass)                             \
    BOOL ProcessThreadMessage(const MSG& threadMsg) override {                \
        for (const ThreadMessageEntry<theClass>& entry : GetMessageMap()) {   \
            if (entry.message != threadMsg.message) continue;                 \
            (this->*entry.handler)(threadMsg.wParam, threadMsg.lParam);       \
            return TRUE;                                                      \
        }                                                                     \
        return baseClass::ProcessThreadMessage(threadMsg);                    \
    }                                                                         \
    static const std::vector<ThreadMessageEntry<theClass>>& GetMessageMap() { \
        typedef theClass ThreadMessageMapClass;                               \
        static const std::vector<ThreadMessageEntry<theClass>> threadMessageMap = {
#define ON_THREAD_MESSAGE(msgId, memberFxn) {static_cast<UINT>(msgId), &ThreadMessageMapClass::memberFxn},
#define END_THREAD_MSG_MAP(baseClass) \
    }                                 \
    ;                                 \
    return threadMessageMap;          \
    }

// The application object that runs, or null.
CWinApp* AfxGetApp();
// Runs the application on the calling thread, which becomes its main thread (its message queue
// is made first, so that other threads may post to it from then on): the command line (UTF-8
// argv) is stored, InitInstance runs, then Run, or ExitInstance at once when InitInstance
// answered FALSE. Returns the exit code. While Run runs, a termination signal taken by
// platform::TakeTerminationSignals (platform/messages/termination_signals.h) ends the pump as
// WM_QUIT does.
int AfxWinMain(CWinApp& app, int argc, char** argv);
// Control containers need no set-up here.
void AfxEnableControlContainer();
