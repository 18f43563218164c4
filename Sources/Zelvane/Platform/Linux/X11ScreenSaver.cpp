/*
 * Reports when the X server's screen saver starts and ends, and answers on request whether DPMS
 * has the display powered. Both uses share one lazily opened XCB connection: connect() opens it,
 * listen() subscribes to saver events and watches the descriptor, and handleEvents() drains the
 * queue into the observer. A broken connection is only marked by noteLoss(); the next connect()
 * frees it, opens another and subscribes again if an observer is set. As replies and events arrive
 * on the same socket, calls that wait for a reply also schedule a drain of the queue.
 */
#include "X11ScreenSaver.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <type_traits>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

namespace zelvane {

namespace {

// libxcb with its screen saver and DPMS libraries, opened on first use like the RandR
// driver's libraries.
struct SaverApi {
    // decltype takes only the type from the header, so nothing here links against libxcb; the
    // leading :: reaches the global function behind the member of the same name.
    decltype(&::xcb_connect) xcb_connect;
    decltype(&::xcb_disconnect) xcb_disconnect;
    decltype(&::xcb_connection_has_error) xcb_connection_has_error;
    decltype(&::xcb_get_setup) xcb_get_setup;
    decltype(&::xcb_setup_roots_iterator) xcb_setup_roots_iterator;
    decltype(&::xcb_screen_next) xcb_screen_next;
    decltype(&::xcb_get_extension_data) xcb_get_extension_data;
    decltype(&::xcb_get_file_descriptor) xcb_get_file_descriptor;
    decltype(&::xcb_flush) xcb_flush;
    decltype(&::xcb_poll_for_event) xcb_poll_for_event;
    decltype(&::xcb_screensaver_select_input) xcb_screensaver_select_input;
    decltype(&::xcb_dpms_capable) xcb_dpms_capable;
    decltype(&::xcb_dpms_capable_reply) xcb_dpms_capable_reply;
    decltype(&::xcb_dpms_info) xcb_dpms_info;
    decltype(&::xcb_dpms_info_reply) xcb_dpms_info_reply;
    // XCB knows an extension by the address of its descriptor, so these two hold addresses of
    // library data, not functions.
    xcb_extension_t* screensaver;
    xcb_extension_t* dpms;
};

// The outcome, null included, is kept for the whole process: a library or symbol missing on the
// first call is not looked for again.
const SaverApi* saverApi() {
    static const SaverApi* loaded = []() -> const SaverApi* {
        void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        void* saver = xcb ? ::dlopen("libxcb-screensaver.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
        void* dpms = xcb ? ::dlopen("libxcb-dpms.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
        // The other two stay null when libxcb fails to open, so this test covers all three.
        if (!saver || !dpms) return nullptr;
        static SaverApi api;
        bool complete = true;
        // Casts the symbol's address to the member's own pointer type, for functions and data
        // alike; one missing symbol makes the whole table unusable.
        auto bind = [&](auto& function, void* library, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library, name));
            complete = complete && function;
        };
        bind(api.xcb_connect, xcb, "xcb_connect");
        bind(api.xcb_disconnect, xcb, "xcb_disconnect");
        bind(api.xcb_connection_has_error, xcb, "xcb_connection_has_error");
        bind(api.xcb_get_setup, xcb, "xcb_get_setup");
        bind(api.xcb_setup_roots_iterator, xcb, "xcb_setup_roots_iterator");
        bind(api.xcb_screen_next, xcb, "xcb_screen_next");
        bind(api.xcb_get_extension_data, xcb, "xcb_get_extension_data");
        bind(api.xcb_get_file_descriptor, xcb, "xcb_get_file_descriptor");
        bind(api.xcb_flush, xcb, "xcb_flush");
        bind(api.xcb_poll_for_event, xcb, "xcb_poll_for_event");
        bind(api.xcb_screensaver_select_input, saver, "xcb_screensaver_select_input");
        bind(api.xcb_dpms_capable, dpms, "xcb_dpms_capable");
        bind(api.xcb_dpms_capable_reply, dpms, "xcb_dpms_capable_reply");
        bind(api.xcb_dpms_info, dpms, "xcb_dpms_info");
        bind(api.xcb_dpms_info_reply, dpms, "xcb_dpms_info_reply");
        bind(api.screensaver, saver, "xcb_screensaver_id");
        bind(api.dpms, dpms, "xcb_dpms_id");
        return complete ? &api : nullptr;
    }();
    return loaded;
}

// A reply that the caller owns, freed with free() as XCB asks.
template <class Reply> std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
    return {reply, &std::free};
}

// The reply belongs to the connection's cache and must not be freed, unlike those given to
// owned(). It is null when the connection has failed.
bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* reply =
        saverApi()->xcb_get_extension_data(connection, extension);
    return reply && reply->present;
}

} // namespace

X11ScreenSaver::X11ScreenSaver(RunLoop& runLoop, std::string display)
    : runLoop_(runLoop), name_(std::move(display)) {}

X11ScreenSaver::~X11ScreenSaver() {
    if (watch_) watch_->cancel();
    // The watch goes before the connection, because disconnecting closes the descriptor it
    // watches.
    watch_.reset();
    if (display_) saverApi()->xcb_disconnect(display_); // a lost connection is only freed
}

// Makes one attempt, then answers from display_ until a loss clears tried_; a failed attempt is
// therefore not repeated by later calls.
bool X11ScreenSaver::connect() {
    if (lost_) {
        // The server went away: let the dead connection go and try afresh at the next poll.
        watch_.reset();
        saverApi()->xcb_disconnect(display_);
        display_ = nullptr;
        saverEvents_ = false;
        lost_ = false;
        tried_ = false;
    }
    if (!tried_) {
        tried_ = true;
        int screen = 0;
        if (saverApi())
            display_ = saverApi()->xcb_connect(name_.empty() ? nullptr : name_.c_str(), &screen);
        // xcb_connect reports failure through an error object rather than null, and that object
        // too must be disconnected to be freed.
        if (display_ && saverApi()->xcb_connection_has_error(display_)) {
            saverApi()->xcb_disconnect(display_);
            display_ = nullptr;
        }
        if (display_) {
            xcb_screen_iterator_t roots =
                saverApi()->xcb_setup_roots_iterator(saverApi()->xcb_get_setup(display_));
            // Steps to the screen named by the display string: for ":0.1" screen is 1, so one step
            // reaches the second root. If the list ends first, root_ is 0.
            for (; roots.rem && screen > 0; --screen)
                saverApi()->xcb_screen_next(&roots);
            root_ = roots.rem ? roots.data->root : 0;
        }
        if (display_ && changed_) listen();
    }
    return display_ != nullptr;
}

int X11ScreenSaver::descriptor() const {
    return display_ ? saverApi()->xcb_get_file_descriptor(display_) : -1;
}

void X11ScreenSaver::observe(std::function<void(DisplaySource, bool)> changed) {
    changed_ = std::move(changed);
    // connect() already listens when it opens a connection here, as changed_ is set first; the
    // flag avoids a second subscription.
    if (connect() && !saverEvents_) listen();
}

void X11ScreenSaver::listen() {
    // A missing extension and a dead connection look alike here, so noteLoss() tells them apart.
    if (!hasExtension(display_, saverApi()->screensaver)) return noteLoss();
    eventBase_ = saverApi()->xcb_get_extension_data(display_, saverApi()->screensaver)->first_event;
    // Set before settleQueuedEvents(), which does nothing without it.
    saverEvents_ = true;
    saverApi()->xcb_screensaver_select_input(display_, root_, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    saverApi()->xcb_flush(display_);
    watch_ = runLoop_.watch(descriptor(), [alive = std::weak_ptr<int>(alive_), this] {
        // The weak pointer expires with alive_, so a late callback does not touch a destroyed
        // object.
        if (alive.lock()) handleEvents();
    });
    settleQueuedEvents(); // any that XCB read while it wrote
}

void X11ScreenSaver::handleEvents() {
    if (!display_ || lost_) return;
    xcb_generic_event_t* event;
    // lost_ is tested again on each turn because the observer may call displayPowerOn(), which can
    // notice a loss.
    while (!lost_ && (event = saverApi()->xcb_poll_for_event(display_))) {
        auto notify = *reinterpret_cast<xcb_screensaver_notify_event_t*>(event);
        std::free(event);
        // The top bit marks an event sent by another client and is masked off: with a base of 92,
        // both 92 and 220 match. Errors carry type 0 and are skipped.
        if (!saverEvents_ || (notify.response_type & 0x7f) != eventBase_ + XCB_SCREENSAVER_NOTIFY)
            continue;
        if (notify.state == XCB_SCREENSAVER_STATE_CYCLE) continue; // a new picture, not a state
        if (changed_)
            changed_(DisplaySource::x11ScreenSaver, notify.state != XCB_SCREENSAVER_STATE_ON);
    }
    // A null event means either an empty queue or a broken connection; this tells which.
    noteLoss();
}

// Keeps display_ so that connect() can free it later; until then lost_ stops handleEvents() from
// using it.
void X11ScreenSaver::noteLoss() {
    if (lost_ || !display_ || !saverApi()->xcb_connection_has_error(display_)) return;
    // The dead connection's descriptor stays readable: stop watching it until the next try.
    lost_ = true;
    if (watch_) watch_->cancel();
}

// Absent means unknown: no connection, no DPMS, a failed request, or DPMS switched off, when the
// power level says nothing. Standby, suspend and off all answer false.
std::optional<bool> X11ScreenSaver::displayPowerOn() {
    if (!connect()) return std::nullopt;
    auto capable = owned(hasExtension(display_, saverApi()->dpms)
                             ? saverApi()->xcb_dpms_capable_reply(
                                   display_, saverApi()->xcb_dpms_capable(display_), nullptr)
                             : nullptr);
    if (!capable || !capable->capable) {
        // Every path that may have waited for a reply settles the queue, or a saver event read
        // along with it could sit unnoticed until the next one arrives.
        settleQueuedEvents();
        noteLoss();
        return std::nullopt;
    }
    auto info = owned(
        saverApi()->xcb_dpms_info_reply(display_, saverApi()->xcb_dpms_info(display_), nullptr));
    settleQueuedEvents();
    noteLoss();
    if (!info || !info->state) return std::nullopt;
    return info->power_level == XCB_DPMS_DPMS_MODE_ON;
}

void X11ScreenSaver::settleQueuedEvents() {
    // A round trip reads whatever the server sent before its reply into XCB's queue, where
    // the descriptor no longer shows it: handle it soon, outside the caller.
    if (!saverEvents_) return;
    runLoop_.post([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock()) handleEvents();
    });
}

} // namespace zelvane
