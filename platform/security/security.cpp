/*
 * Initialises, edits and reads SECURITY_DESCRIPTOR structures, and reduces security attributes to
 * one of two access levels for a named object. InitializeSecurityDescriptor has to come first,
 * because the Revision it writes is what the later calls test. SetSecurityDescriptorDacl then
 * records a NULL DACL or none in the Control bits, from which ObjectAccessFromAttributes derives
 * the access.
 */
#include "platform/security/security.h"

#include "platform/base/errors.h"

namespace {

SECURITY_DESCRIPTOR* AsDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

bool CheckDescriptor(const SECURITY_DESCRIPTOR* descriptor) {
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return true;
}

}  // namespace

// Does not use CheckDescriptor, since the memory may hold anything before this call.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    SECURITY_DESCRIPTOR* sd = AsDescriptor(descriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
    SECURITY_DESCRIPTOR* sd = AsDescriptor(descriptor);
    if (!CheckDescriptor(sd)) return FALSE;
    // A self-relative descriptor holds offsets where this structure has pointers, so Dacl cannot
    // be set in it.
    if (sd->Control & SE_SELF_RELATIVE) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // The dacl and defaulted arguments are ignored here.
    if (!present) {
        sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
        sd->Dacl = nullptr;
        return TRUE;
    }
    // AceCount is not read, so an ACL without entries is refused as well.
    if (dacl) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    sd->Control |= SE_DACL_PRESENT;
    if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    else sd->Control &= ~SE_DACL_DEFAULTED;
    sd->Dacl = nullptr;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    const SECURITY_DESCRIPTOR* sd = AsDescriptor(descriptor);
    if (!present || !dacl || !defaulted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!CheckDescriptor(sd)) return FALSE;
    *present = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = *present ? sd->Dacl : nullptr;
    *defaulted = (*present && (sd->Control & SE_DACL_DEFAULTED)) ? TRUE : FALSE;
    return TRUE;
}

// Answers by its result alone and leaves the last error as it was.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    const SECURITY_DESCRIPTOR* sd = AsDescriptor(descriptor);
    return (sd && sd->Revision == SECURITY_DESCRIPTOR_REVISION) ? TRUE : FALSE;
}

namespace platform {

// Access starts as CreatorOnly, so a failed call leaves the narrower value in place.
bool ObjectAccessFromAttributes(const SECURITY_ATTRIBUTES* attributes, ObjectAccess* access) {
    *access = ObjectAccess::CreatorOnly;
    if (!attributes) return true;
    if (attributes->nLength < sizeof(SECURITY_ATTRIBUTES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!attributes->lpSecurityDescriptor) return true;
    const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    if (!CheckDescriptor(sd)) return false;
    // Both conditions count: a DACL marked present with a non-null pointer stays CreatorOnly.
    if ((sd->Control & SE_DACL_PRESENT) && !sd->Dacl) *access = ObjectAccess::AnyUser;
    return true;
}

}  // namespace platform
