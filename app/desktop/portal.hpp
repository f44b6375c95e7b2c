#pragma once
// What every call to the desktop's portals shares: their bus name and object, the object on which
// a request's Response arrives, and who owns the portal's name, whose signals alone count.

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace tavrine::portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The object on which the portal answers the request made with `token` (its "handle_token") on `bus`:
// known before the call, so the answer can be listened for before it is asked.
std::string request_path(GDBusConnection* bus, std::string_view token);

// The unique name that owns `name` on the bus now; empty when none does or the bus does not answer
// within `timeout_ms` (-1: the bus's default).
std::string name_owner(GDBusConnection* bus, const char* name, int timeout_ms = -1);

}  // namespace tavrine::portal
