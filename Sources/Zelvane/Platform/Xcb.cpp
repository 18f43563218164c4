/*
 * Loads libxcb while the program runs and opens display connections through the table of its
 * functions. Without the library, the server or the screen, connect() returns an empty Connection;
 * hasExtension() looks at core() no further, so it needs a connection that connect() made.
 */
#include "Xcb.hpp"

namespace zelvane::xcb {

const Core* core() {
    // Runs once, even when threads race here; a failed load is kept as null and not tried again.
    static const Core* loaded = []() -> const Core* {
        static Core api;
        SharedLibrary library("libxcb.so.1");
#define ZELVANE_XCB_BIND(name) library.bind(api.name, #name);
        ZELVANE_XCB_CORE_FUNCTIONS(ZELVANE_XCB_BIND)
#undef ZELVANE_XCB_BIND
        return library.complete() ? &api : nullptr;
    }();
    return loaded;
}

Connection connect(const std::string& name) {
    if (!core()) return {};
    int screen = 0;
    xcb_connection_t* connection =
        core()->xcb_connect(name.empty() ? nullptr : name.c_str(), &screen);
    if (core()->xcb_connection_has_error(connection)) {
        core()->xcb_disconnect(connection); // a connection in error is only freed
        return {};
    }
    xcb_screen_iterator_t roots =
        core()->xcb_setup_roots_iterator(core()->xcb_get_setup(connection));
    // For screen 1 this takes one step; a number past the last screen leaves rem at 0.
    for (; roots.rem && screen > 0; --screen)
        core()->xcb_screen_next(&roots);
    if (!roots.rem) {
        core()->xcb_disconnect(connection);
        return {};
    }
    return {connection, roots.data->root};
}

bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* reply =
        core()->xcb_get_extension_data(connection, extension);
    return reply && reply->present;
}

} // namespace zelvane::xcb
