#pragma once
// Security descriptors and security attributes, as far as the system uses them: an object is
// created either with the default security (only its creator's user may use it) or with a
// descriptor whose DACL is present but NULL ("everyone may use it"). Discretionary ACLs with
// entries are not supported: SetSecurityDescriptorDacl accepts only a NULL DACL or no DACL.
#include "platform/base/types.h"

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40

// SECURITY_DESCRIPTOR_CONTROL bits.
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_SELF_RELATIVE 0x8000

typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef SECURITY_DESCRIPTOR_CONTROL* PSECURITY_DESCRIPTOR_CONTROL;
typedef void* PSID;

typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

typedef void* PSECURITY_DESCRIPTOR;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Fills an absolute descriptor with no owner, group, SACL or DACL. Only
// SECURITY_DESCRIPTOR_REVISION is accepted (otherwise ERROR_UNKNOWN_REVISION).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);

// Sets or clears the DACL of an initialised descriptor. present == FALSE removes the DACL
// (default security); present == TRUE with dacl == NULL is the NULL DACL (everyone may use the
// object). A non-NULL dacl with entries fails with ERROR_NOT_SUPPORTED.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

#define ERROR_UNKNOWN_REVISION 1305L
#define ERROR_INVALID_SECURITY_DESCR 1338L

namespace platform {

// How a named object created with these attributes may be used by other users.
enum class ObjectAccess {
    CreatorOnly,  // default security: only the creating user opens the object
    AnyUser,      // NULL DACL: any local user may open, wait on, set, reset and take it;
                  // only the creator may remove or replace it
};

// The access that attributes (NULL for the default) give a new named object; false (last error
// ERROR_INVALID_PARAMETER / ERROR_INVALID_SECURITY_DESCR) for malformed attributes.
bool ObjectAccessFromAttributes(const SECURITY_ATTRIBUTES* attributes, ObjectAccess* access);

}  // namespace platform
