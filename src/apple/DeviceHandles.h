#pragma once

// Owning handles for libimobiledevice's and libplist's C objects, so that no error path frees by
// hand. Private to the apple library: its public headers never include libimobiledevice.

#include <cstdlib>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <memory>
#include <plist/plist.h>
#include <type_traits>

namespace apple {

// Calls `Free` on a non-null handle.
template <auto Free>
struct FreeWith
{
    template <class T>
    void operator()(T *handle) const
    {
        if (handle)
            Free(handle);
    }
};

// A handle type such as idevice_t (a pointer typedef) owned through `Free`.
template <class Handle, auto Free>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, FreeWith<Free>>;

using DeviceHandle = Owned<idevice_t, idevice_free>;
using LockdownHandle = Owned<lockdownd_client_t, lockdownd_client_free>;
using ServiceDescriptorHandle = Owned<lockdownd_service_descriptor_t, lockdownd_service_descriptor_free>;
using ServiceHandle = Owned<service_client_t, service_client_free>;
using PlistHandle = Owned<plist_t, plist_free>;
using DeviceListHandle = Owned<idevice_info_t *, idevice_device_list_extended_free>;
using CText = std::unique_ptr<char, FreeWith<std::free>>;

// Fills an owning handle through a C function's out parameter:
// `const auto code = lockdownd_client_new(device, out(client), label);`. The handle is filled at
// the end of the full expression, so test it in a statement of its own.
template <class Pointer>
class OutParameter
{
public:
    explicit OutParameter(Pointer &owner) : m_owner(owner) {}
    ~OutParameter() { m_owner.reset(m_raw); }
    OutParameter(const OutParameter &) = delete;
    OutParameter &operator=(const OutParameter &) = delete;
    operator typename Pointer::pointer *() { return &m_raw; }

private:
    Pointer &m_owner;
    typename Pointer::pointer m_raw = nullptr;
};

template <class Pointer>
OutParameter<Pointer> out(Pointer &owner)
{
    return OutParameter<Pointer>(owner);
}

} // namespace apple
