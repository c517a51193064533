#pragma once
// The COM base the layer's interfaces derive from: interface and class identifiers by reference
// and IUnknown. Objects are made by the areas that need them (the shell allocator, the Internet
// Security Manager).
#include "platform/base/types.h"

typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
