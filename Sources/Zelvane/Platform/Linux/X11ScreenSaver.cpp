#include "X11ScreenSaver.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <dlfcn.h>
#include <type_traits>

namespace zelvane {

namespace {

// libX11, libXss and libXext, opened on first use like the RandR driver's libraries.
struct SaverApi {
    decltype(&::XOpenDisplay) XOpenDisplay;
    decltype(&::XCloseDisplay) XCloseDisplay;
    decltype(&::XFlush) XFlush;
    decltype(&::XPending) XPending;
    decltype(&::XNextEvent) XNextEvent;
    decltype(&::XConnectionNumber) XConnectionNumber;
    decltype(&::XScreenSaverQueryExtension) XScreenSaverQueryExtension;
    decltype(&::XScreenSaverSelectInput) XScreenSaverSelectInput;
    decltype(&::DPMSQueryExtension) DPMSQueryExtension;
    decltype(&::DPMSCapable) DPMSCapable;
    decltype(&::DPMSInfo) DPMSInfo;
};

const SaverApi* saverApi() {
    static const SaverApi* loaded = []() -> const SaverApi* {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
        void* xext = x11 ? ::dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!xss || !xext) return nullptr;
        static SaverApi api;
        bool complete = true;
        auto bind = [&](auto& function, void* library, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library, name));
            complete = complete && function;
        };
        bind(api.XOpenDisplay, x11, "XOpenDisplay");
        bind(api.XCloseDisplay, x11, "XCloseDisplay");
        bind(api.XFlush, x11, "XFlush");
        bind(api.XPending, x11, "XPending");
        bind(api.XNextEvent, x11, "XNextEvent");
        bind(api.XConnectionNumber, x11, "XConnectionNumber");
        bind(api.XScreenSaverQueryExtension, xss, "XScreenSaverQueryExtension");
        bind(api.XScreenSaverSelectInput, xss, "XScreenSaverSelectInput");
        bind(api.DPMSQueryExtension, xext, "DPMSQueryExtension");
        bind(api.DPMSCapable, xext, "DPMSCapable");
        bind(api.DPMSInfo, xext, "DPMSInfo");
        return complete ? &api : nullptr;
    }();
    return loaded;
}

} // namespace

X11ScreenSaver::X11ScreenSaver(RunLoop& runLoop, std::string display)
    : runLoop_(runLoop), name_(std::move(display)) {}

X11ScreenSaver::~X11ScreenSaver() {
    if (watch_) watch_->cancel();
    watch_.reset();
    if (display_ && !lost_) saverApi()->XCloseDisplay(display_);
}

bool X11ScreenSaver::connect() {
    if (lost_) {
        // The server went away: leave the dead connection (closing it would talk to it again)
        // and try afresh at the next poll.
        watch_.reset();
        display_ = nullptr;
        saverEvents_ = false;
        lost_ = false;
        tried_ = false;
    }
    if (!tried_) {
        tried_ = true;
        if (saverApi())
            display_ = saverApi()->XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        auto exitHandler = reinterpret_cast<decltype(&::XSetIOErrorExitHandler)>(
            ::dlsym(x11, "XSetIOErrorExitHandler"));
        auto ioErrorHandler =
            reinterpret_cast<decltype(&::XSetIOErrorHandler)>(::dlsym(x11, "XSetIOErrorHandler"));
        if (display_ && exitHandler && ioErrorHandler) {
            // Xlib's default handler ends the process: a lost server only marks the connection,
            // even where no other X connection of ours has quietened it.
            ioErrorHandler([](Display*) { return 0; });
            exitHandler(
                display_,
                [](Display*, void* self) { static_cast<X11ScreenSaver*>(self)->lost_ = true; },
                this);
        }
        if (display_ && changed_) listen();
    }
    return display_ != nullptr;
}

int X11ScreenSaver::descriptor() const {
    return display_ ? saverApi()->XConnectionNumber(display_) : -1;
}

void X11ScreenSaver::observe(std::function<void(DisplaySource, bool)> changed) {
    changed_ = std::move(changed);
    if (connect() && !saverEvents_) listen();
}

void X11ScreenSaver::listen() {
    int errorBase;
    if (!saverApi()->XScreenSaverQueryExtension(display_, &eventBase_, &errorBase)) return;
    saverEvents_ = true;
    saverApi()->XScreenSaverSelectInput(display_, DefaultRootWindow(display_),
                                        ScreenSaverNotifyMask);
    saverApi()->XFlush(display_);
    watch_ = runLoop_.watch(descriptor(), [alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock()) handleEvents();
    });
}

void X11ScreenSaver::handleEvents() {
    if (lost_) watch_.reset(); // a closed connection stays readable: stop watching it now
    if (!display_ || lost_) return;
    while (!lost_ && saverApi()->XPending(display_) > 0) {
        XEvent event;
        saverApi()->XNextEvent(display_, &event);
        if (!saverEvents_ || event.type != eventBase_ + ScreenSaverNotify) continue;
        auto& notify = reinterpret_cast<XScreenSaverNotifyEvent&>(event);
        if (notify.state == ScreenSaverCycle) continue; // a new picture, not a new state
        if (changed_) changed_(DisplaySource::x11ScreenSaver, notify.state != ScreenSaverOn);
    }
    if (lost_) watch_.reset();
}

std::optional<bool> X11ScreenSaver::displayPowerOn() {
    int eventBase, errorBase;
    if (!connect()) return std::nullopt;
    if (!saverApi()->DPMSQueryExtension(display_, &eventBase, &errorBase) ||
        !saverApi()->DPMSCapable(display_)) {
        settleQueuedEvents();
        return std::nullopt;
    }
    CARD16 level = 0;
    BOOL enabled = False;
    bool answered = saverApi()->DPMSInfo(display_, &level, &enabled);
    settleQueuedEvents();
    if (!answered || !enabled) return std::nullopt;
    return level == DPMSModeOn;
}

void X11ScreenSaver::settleQueuedEvents() {
    // A round trip reads whatever the server sent before its reply into Xlib's queue, where
    // the descriptor no longer shows it: handle it soon, outside the caller.
    if (!saverEvents_) return;
    runLoop_.post([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock()) handleEvents();
    });
}

} // namespace zelvane
