#pragma once
// Starting programs: CreateProcessW with the Windows command-line rules, on posix_spawn.
//
// - The command line is split as the C runtime of the original platform splits it: the program
//   name up to the first blank or tab, or between quotation marks without escapes; then the
//   arguments, where blanks and tabs separate, "..." groups, 2n backslashes before a quotation
//   mark give n backslashes, 2n+1 give n and a literal quotation mark, and "" inside a quoted
//   part gives a literal quotation mark. The pieces become the child's argv.
// - The program (lpApplicationName, else the program name of the command line) is an OS path
//   ("\" means "/"); a name without a folder is looked up in the folder of the running program,
//   the current folder and PATH; a file name without extension is tried as it is and with ".exe".
// - The caller never has to wait: every child is reaped when it ends. Process handles are
//   waitable (WaitForSingleObject / WaitForMultipleObjects) and signalled when the child has
//   ended; GetExitCodeProcess gives STILL_ACTIVE until then, then the exit status (128 + the
//   signal number for a child ended by a signal).
// - Without bInheritHandles the child gets no descriptor but standard input, output and error.
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/security/security.h"
#include "platform/base/types.h"

#define STILL_ACTIVE 259u

// Creation flags (accepted; only CREATE_UNICODE_ENVIRONMENT changes anything here).
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u
#define NORMAL_PRIORITY_CLASS 0x00000020u

// STARTUPINFOW flags (stored, without effect here).
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts the program and returns at once. commandLine may be changed by the call, as on the
// original platform (here it is only read). environment: NULL for the caller's, else a block of
// "name=value" strings ending with an empty one (wide with CREATE_UNICODE_ENVIRONMENT, else
// ANSI). currentDirectory: NULL for the caller's. On failure FALSE with the last error
// (ERROR_FILE_NOT_FOUND for a program that is not there, ERROR_ACCESS_DENIED for one that may not
// be run, ERROR_INVALID_PARAMETER for no program name, ERROR_DIRECTORY for a bad folder).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Kills the child (SIGKILL) unless it has ended already; its exit code becomes exitCode.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);

namespace platform {

// The command line split by the rules above.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
// One argument written so that SplitCommandLine gives it back (quoted only when needed).
std::wstring QuoteCommandLineArgument(const std::wstring& argument);

}  // namespace platform
