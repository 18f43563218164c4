#pragma once

#include "SharedLibrary.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <xcb/xcb.h>

// libxcb for the X11 drivers (RandR gamma, the screen saver and DPMS), opened on first use: the
// commands that never touch a display start without it. XCB rather than Xlib: the same
// requests, without Xlib's locale, input method and resource machinery, which the resident
// program would carry for nothing.
namespace zelvane::xcb {

#define ZELVANE_XCB_CORE_FUNCTIONS(F)                                                              \
    F(xcb_connect)                                                                                 \
    F(xcb_disconnect)                                                                              \
    F(xcb_connection_has_error)                                                                    \
    F(xcb_get_setup)                                                                               \
    F(xcb_setup_roots_iterator)                                                                    \
    F(xcb_screen_next)                                                                             \
    F(xcb_get_extension_data)                                                                      \
    F(xcb_get_file_descriptor)                                                                     \
    F(xcb_flush)                                                                                   \
    F(xcb_poll_for_event)                                                                          \
    F(xcb_poll_for_queued_event)                                                                   \
    F(xcb_intern_atom)                                                                             \
    F(xcb_intern_atom_reply)                                                                       \
    F(xcb_get_input_focus)                                                                         \
    F(xcb_get_input_focus_reply)                                                                   \
    F(xcb_delete_property)

struct Core {
#define ZELVANE_XCB_DECLARE(name) decltype(&::name) name;
    ZELVANE_XCB_CORE_FUNCTIONS(ZELVANE_XCB_DECLARE)
#undef ZELVANE_XCB_DECLARE
};

// libxcb's own functions; null when libxcb is missing.
const Core* core();

// A reply that the caller owns, freed with free() as XCB asks.
template <class Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;
template <class Reply> Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

// A connection to the display `name` (the default one when empty) and the root window of its
// screen; no connection when the server cannot be reached.
struct Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
};
Connection connect(const std::string& name);

// Whether the server offers the extension (XCB asks once per connection).
bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension);

} // namespace zelvane::xcb
