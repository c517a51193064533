#pragma once
// The whole platform layer, for code written against the Win32-shaped interfaces.
// Each area has a header of its own; this one includes those that exist.
#include "platform/types.h"
#include "platform/errors.h"
#include "platform/com.h"
#include "platform/handles.h"
#include "platform/process.h"
#if __has_include("platform/text.h")
#include "platform/text.h"
#endif
#if __has_include("platform/clock.h")
#include "platform/clock.h"
#endif
#if __has_include("platform/files.h")
#include "platform/files.h"
#endif
#if __has_include("platform/folders.h")
#include "platform/folders.h"
#endif
#if __has_include("platform/crt_files.h")
#include "platform/crt_files.h"
#endif
#if __has_include("platform/version.h")
#include "platform/version.h"
#endif
#if __has_include("platform/resources.h")
#include "platform/resources.h"
#endif
#if __has_include("platform/registry.h")
#include "platform/registry.h"
#endif
#if __has_include("platform/security.h")
#include "platform/security.h"
#endif
#if __has_include("platform/sync.h")
#include "platform/sync.h"
#endif
#if __has_include("platform/messages.h")
#include "platform/messages.h"
#endif
#if __has_include("platform/windows.h")
#include "platform/windows.h"
#endif
#if __has_include("platform/sockets.h")
#include "platform/sockets.h"
#endif
#if __has_include("platform/sspi.h")
#include "platform/sspi.h"
#endif
