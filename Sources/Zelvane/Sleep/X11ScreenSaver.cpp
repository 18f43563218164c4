/*
 * Reports the X server's screen saver through the callback given to observe, and answers
 * displayPowerOn from DPMS, both on one private connection. Each goes through connect, which opens
 * the connection when first needed and replaces one that was lost. noteLoss only marks a loss and
 * stops the watch; the dead connection is let go at the next connect or in the destructor. Waiting
 * for a DPMS reply can pull screen saver events into XCB's queue, so settleQueuedEvents posts a
 * task that handles them.
 */
#include "X11ScreenSaver.hpp"

#include "Xcb.hpp"

#include <cstdlib>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace zelvane {

namespace {

// libxcb's screen saver and DPMS libraries, opened on first use like the RandR driver's.
struct SaverApi {
// Each name in these lists becomes both a pointer in SaverApi and a bind call in saverApi, so the
// two stay in step. There is one list per library, as each is bound from its own.
#define ZELVANE_SAVER_FUNCTIONS(F) F(xcb_screensaver_select_input)
#define ZELVANE_DPMS_FUNCTIONS(F)                                                                  \
    F(xcb_dpms_capable)                                                                            \
    F(xcb_dpms_capable_reply)                                                                      \
    F(xcb_dpms_info)                                                                               \
    F(xcb_dpms_info_reply)
#define ZELVANE_DECLARE(name) decltype(&::name) name;
    ZELVANE_SAVER_FUNCTIONS(ZELVANE_DECLARE)
    ZELVANE_DPMS_FUNCTIONS(ZELVANE_DECLARE)
#undef ZELVANE_DECLARE
    xcb_extension_t* screensaver;
    xcb_extension_t* dpms;
};

const SaverApi* saverApi() {
    static const SaverApi* loaded = []() -> const SaverApi* {
        // The result is kept, null included. Both libraries are needed: without the DPMS one there
        // are no screen saver events either.
        if (!xcb::core()) return nullptr;
        static SaverApi api;
        SharedLibrary saver("libxcb-screensaver.so.0"), dpms("libxcb-dpms.so.0");
        // The extension identifiers are data, not functions, so they are bound by hand, outside
        // the lists.
        saver.bind(api.screensaver, "xcb_screensaver_id");
        dpms.bind(api.dpms, "xcb_dpms_id");
#define ZELVANE_BIND_SAVER(name) saver.bind(api.name, #name);
#define ZELVANE_BIND_DPMS(name) dpms.bind(api.name, #name);
        ZELVANE_SAVER_FUNCTIONS(ZELVANE_BIND_SAVER)
        ZELVANE_DPMS_FUNCTIONS(ZELVANE_BIND_DPMS)
#undef ZELVANE_BIND_SAVER
#undef ZELVANE_BIND_DPMS
        return saver.complete() && dpms.complete() ? &api : nullptr;
    }();
    return loaded;
}

using xcb::hasExtension;
using xcb::owned;

} // namespace

X11ScreenSaver::X11ScreenSaver(RunLoop& runLoop, std::string display)
    : runLoop_(runLoop), name_(std::move(display)) {}

X11ScreenSaver::~X11ScreenSaver() {
    // Both callbacks use this object and its connection, so they go before the connection does.
    watch_.reset();
    settle_.reset();
    if (display_) xcb::core()->xcb_disconnect(display_); // a lost connection is only freed
}

bool X11ScreenSaver::connect() {
    if (lost_) {
        // The server went away: let the dead connection go and try afresh at the next poll.
        watch_.reset();
        // The watch has to be gone by now: disconnecting closes the descriptor, and its number may
        // then be given to another file.
        xcb::core()->xcb_disconnect(display_);
        display_ = nullptr;
        saverEvents_ = false;
        lost_ = false;
        tried_ = false;
    }
    // One attempt at first and one after each loss: a failed attempt leaves tried_ set, and later
    // calls just return false.
    if (!tried_) {
        tried_ = true;
        if (saverApi()) {
            xcb::Connection connection = xcb::connect(name_);
            display_ = connection.connection;
            root_ = connection.root;
        }
        // An observer from before the loss is subscribed again on the new connection.
        if (display_ && changed_) listen();
    }
    return display_ != nullptr;
}

int X11ScreenSaver::descriptor() const {
    return display_ ? xcb::core()->xcb_get_file_descriptor(display_) : -1;
}

void X11ScreenSaver::observe(std::function<void(DisplaySource, bool)> changed) {
    changed_ = std::move(changed);
    // connect may already have called listen, since changed_ is set before it; saverEvents_ keeps
    // this from subscribing twice.
    if (changed_ && connect() && !saverEvents_) listen();
}

void X11ScreenSaver::listen() {
    if (!hasExtension(display_, saverApi()->screensaver)) return noteLoss();
    // The server hands out each extension's event numbers at run time, so the base is asked for on
    // every new connection.
    eventBase_ =
        xcb::core()->xcb_get_extension_data(display_, saverApi()->screensaver)->first_event;
    saverEvents_ = true;
    saverApi()->xcb_screensaver_select_input(display_, root_, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    // XCB only buffers the request; unflushed, it might not reach the server while this side waits
    // for events.
    xcb::core()->xcb_flush(display_);
    watch_ = runLoop_.watch(descriptor(), [this] { handleEvents(); });
    settleQueuedEvents(); // any that XCB read while it wrote
}

void X11ScreenSaver::handleEvents() {
    if (!display_ || lost_) return;
    xcb_generic_event_t* event;
    while (!lost_ && (event = xcb::core()->xcb_poll_for_event(display_))) {
        auto notify = *reinterpret_cast<xcb_screensaver_notify_event_t*>(event);
        // The event is copied and freed at once, so neither the skips below nor the callback has
        // to think of it.
        std::free(event);
        // The top bit marks an event another client sent and is masked out: with a base of 92,
        // both 92 and 220 match.
        if (!saverEvents_ || (notify.response_type & 0x7f) != eventBase_ + XCB_SCREENSAVER_NOTIFY)
            continue;
        if (notify.state == XCB_SCREENSAVER_STATE_CYCLE) continue; // a new picture, not a state
        if (changed_)
            changed_(DisplaySource::x11ScreenSaver, notify.state != XCB_SCREENSAVER_STATE_ON);
    }
    // A null event means either an empty queue or a broken connection; noteLoss tells which.
    noteLoss();
}

void X11ScreenSaver::noteLoss() {
    if (lost_ || !display_ || !xcb::core()->xcb_connection_has_error(display_)) return;
    // The dead connection's descriptor stays readable: stop watching it until the next try.
    lost_ = true;
    // Cancelled, not destroyed, as this may be running inside the watch's own callback, by way of
    // handleEvents.
    if (watch_) watch_->cancel();
}

std::optional<bool> X11ScreenSaver::displayPowerOn() {
    if (!connect()) return std::nullopt;
    auto capable = owned(hasExtension(display_, saverApi()->dpms)
                             ? saverApi()->xcb_dpms_capable_reply(
                                   display_, saverApi()->xcb_dpms_capable(display_), nullptr)
                             : nullptr);
    if (!capable || !capable->capable) {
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
    if (!settle_)
        settle_ = runLoop_.post([this] {
            // Taken out first, so that settle_ is empty while the events are handled and a
            // callback that polls the display can post the next round.
            Handle running = std::move(settle_);
            handleEvents();
        });
}

} // namespace zelvane
