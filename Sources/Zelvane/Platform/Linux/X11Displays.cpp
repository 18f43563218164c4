#include "X11Displays.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <type_traits>

namespace zelvane {

namespace {

// libX11 and libXrandr, opened on first use: the commands that never touch a display start
// without loading them.
struct XApi {
    decltype(&::XOpenDisplay) XOpenDisplay;
    decltype(&::XCloseDisplay) XCloseDisplay;
    decltype(&::XSetErrorHandler) XSetErrorHandler;
    decltype(&::XSync) XSync;
    decltype(&::XFlush) XFlush;
    decltype(&::XPending) XPending;
    decltype(&::XNextEvent) XNextEvent;
    decltype(&::XInternAtom) XInternAtom;
    decltype(&::XFree) XFree;
    decltype(&::XRRQueryExtension) XRRQueryExtension;
    decltype(&::XRRQueryVersion) XRRQueryVersion;
    decltype(&::XRRSelectInput) XRRSelectInput;
    decltype(&::XRRGetScreenResourcesCurrent) XRRGetScreenResourcesCurrent;
    decltype(&::XRRGetScreenResources) XRRGetScreenResources;
    decltype(&::XRRFreeScreenResources) XRRFreeScreenResources;
    decltype(&::XRRGetOutputInfo) XRRGetOutputInfo;
    decltype(&::XRRFreeOutputInfo) XRRFreeOutputInfo;
    decltype(&::XRRGetOutputProperty) XRRGetOutputProperty;
    decltype(&::XRRGetCrtcGammaSize) XRRGetCrtcGammaSize;
    decltype(&::XRRGetCrtcGamma) XRRGetCrtcGamma;
    decltype(&::XRRAllocGamma) XRRAllocGamma;
    decltype(&::XRRSetCrtcGamma) XRRSetCrtcGamma;
    decltype(&::XRRFreeGamma) XRRFreeGamma;
    decltype(&::XRRUpdateConfiguration) XRRUpdateConfiguration;
    decltype(&::XSetIOErrorHandler) XSetIOErrorHandler;
    // libX11 1.7 and later: lets a lost connection end in a return instead of exit(1).
    decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler;
};

const XApi* loadXApi() {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = x11 ? ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!xrandr) return nullptr;
    static XApi api;
    bool complete = true;
    auto bind = [&](auto& function, void* library, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
        complete = complete && function;
    };
    bind(api.XOpenDisplay, x11, "XOpenDisplay");
    bind(api.XCloseDisplay, x11, "XCloseDisplay");
    bind(api.XSetErrorHandler, x11, "XSetErrorHandler");
    bind(api.XSync, x11, "XSync");
    bind(api.XFlush, x11, "XFlush");
    bind(api.XPending, x11, "XPending");
    bind(api.XNextEvent, x11, "XNextEvent");
    bind(api.XInternAtom, x11, "XInternAtom");
    bind(api.XFree, x11, "XFree");
    bind(api.XRRQueryExtension, xrandr, "XRRQueryExtension");
    bind(api.XRRQueryVersion, xrandr, "XRRQueryVersion");
    bind(api.XRRSelectInput, xrandr, "XRRSelectInput");
    bind(api.XRRGetScreenResourcesCurrent, xrandr, "XRRGetScreenResourcesCurrent");
    bind(api.XRRGetScreenResources, xrandr, "XRRGetScreenResources");
    bind(api.XRRFreeScreenResources, xrandr, "XRRFreeScreenResources");
    bind(api.XRRGetOutputInfo, xrandr, "XRRGetOutputInfo");
    bind(api.XRRFreeOutputInfo, xrandr, "XRRFreeOutputInfo");
    bind(api.XRRGetOutputProperty, xrandr, "XRRGetOutputProperty");
    bind(api.XRRGetCrtcGammaSize, xrandr, "XRRGetCrtcGammaSize");
    bind(api.XRRGetCrtcGamma, xrandr, "XRRGetCrtcGamma");
    bind(api.XRRAllocGamma, xrandr, "XRRAllocGamma");
    bind(api.XRRSetCrtcGamma, xrandr, "XRRSetCrtcGamma");
    bind(api.XRRFreeGamma, xrandr, "XRRFreeGamma");
    bind(api.XRRUpdateConfiguration, xrandr, "XRRUpdateConfiguration");
    if (!complete) return nullptr;
    api.XSetIOErrorHandler =
        reinterpret_cast<decltype(api.XSetIOErrorHandler)>(::dlsym(x11, "XSetIOErrorHandler"));
    api.XSetIOErrorExitHandler = reinterpret_cast<decltype(api.XSetIOErrorExitHandler)>(
        ::dlsym(x11, "XSetIOErrorExitHandler"));
    return &api;
}

const XApi* xApi() {
    static const XApi* api = loadXApi();
    return api;
}

// Xlib reports errors through one handler per process; a failed request only marks the call.
bool requestFailed = false;

int recordError(Display*, XErrorEvent*) {
    requestFailed = true;
    return 0;
}

// Runs a request and waits for the server, so an error shows up as a failure here.
template <class Request> bool checked(Display* display, Request request) {
    xApi()->XSync(display, False);
    requestFailed = false;
    request();
    xApi()->XSync(display, False);
    return !requestFailed;
}

std::vector<unsigned char> outputEDID(Display* display, RROutput output) {
    Atom edidAtom = xApi()->XInternAtom(display, "EDID", True);
    if (edidAtom == None) return {};
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::vector<unsigned char> edid;
    if (xApi()->XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False,
                                     AnyPropertyType, &type, &format, &count, &remaining,
                                     &data) == Success &&
        data && format == 8)
        edid.assign(data, data + count);
    if (data) xApi()->XFree(data);
    return edid;
}

// Said once per loss by the exit handler; Xlib's own message and exit(1) are skipped.
int quietIOError(Display*) {
    return 0;
}

} // namespace

void X11Displays::connectionLost(::_XDisplay*, void* self) {
    static_cast<X11Displays*>(self)->lost_ = true;
}

X11Displays::X11Displays(const char* name) : name_(name ? name : "") {
    open();
}

void X11Displays::open() {
    if (!xApi()) return;
    display_ = xApi()->XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return;
    xApi()->XSetErrorHandler(recordError);
    if (xApi()->XSetIOErrorExitHandler && xApi()->XSetIOErrorHandler) {
        xApi()->XSetIOErrorHandler(quietIOError);
        xApi()->XSetIOErrorExitHandler(display_, connectionLost, this);
    }
    int errorBase, major = 0, minor = 0;
    if (!xApi()->XRRQueryExtension(display_, &eventBase_, &errorBase) ||
        !xApi()->XRRQueryVersion(display_, &major, &minor) || major < 1 ||
        (major == 1 && minor < 2)) {
        xApi()->XCloseDisplay(display_);
        display_ = nullptr;
        return;
    }
    root_ = DefaultRootWindow(display_);
    xApi()->XRRSelectInput(display_, root_,
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                               RROutputChangeNotifyMask);
    reload(false);
}

X11Displays::~X11Displays() {
    watch_.reset();
    if (display_ && !lost_) xApi()->XCloseDisplay(display_);
}

bool X11Displays::dropIfLost() {
    if (!lost_ || !display_) return false;
    // The server went away: no displays until one answers again. The dead connection is not
    // closed (that would talk to it once more); its memory is the price of carrying on.
    std::fputs("Zelvane: the X server went away; waiting for it to come back\n", stderr);
    watch_.reset();
    display_ = nullptr;
    outputs_.clear();
    retryLater();
    return true;
}

void X11Displays::retryLater() {
    if (!runLoop_) return;
    runLoop_->after(reconnectDelay, [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired() || display_) return;
        lost_ = false;
        open();
        if (!display_) return retryLater();
        std::fputs("Zelvane: the X server is back\n", stderr);
        watch(*runLoop_);
        if (changed_)
            for (const Output& output : std::vector<Output>(outputs_))
                changed_(output.id);
    });
}

void X11Displays::reload(bool probe) {
    outputs_.clear();
    // After a change, ask the server to probe the outputs: some drivers report a newly
    // connected output only then. Otherwise the cheap current state serves.
    XRRScreenResources* resources = probe ? xApi()->XRRGetScreenResources(display_, root_)
                                          : xApi()->XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return;
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = xApi()->XRRGetOutputInfo(display_, resources, resources->outputs[i]);
        if (!info) continue;
        if (info->connection == RR_Connected && info->crtc != None) {
            Output output{DisplayID(resources->outputs[i]), info->crtc,
                          std::string(info->name, size_t(info->nameLen)), std::nullopt,
                          std::nullopt};
            if (auto identity = parseEDID(outputEDID(display_, resources->outputs[i]))) {
                output.uuid = nameBasedUUID(identity->key);
                output.monitorName = identity->monitorName;
            }
            outputs_.push_back(std::move(output));
        }
        xApi()->XRRFreeOutputInfo(info);
    }
    xApi()->XRRFreeScreenResources(resources);
}

const X11Displays::Output* X11Displays::find(DisplayID display) const {
    for (const Output& output : outputs_)
        if (output.id == display) return &output;
    return nullptr;
}

void X11Displays::deferQueuedEvents() {
    // A round trip may have pulled notifications into Xlib's queue; the descriptor will not
    // become readable for them again, so handle them soon, outside the current call.
    if (display_ && runLoop_ && QLength(display_) > 0)
        runLoop_->post([this, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.expired()) handleEvents();
        });
}

void X11Displays::watch(RunLoop& runLoop) {
    if (!display_) return;
    runLoop_ = &runLoop;
    watch_ = runLoop.watch(ConnectionNumber(display_), [this] { handleEvents(); });
    handleEvents(); // anything that arrived before the watch
}

void X11Displays::handleEvents() {
    if (!display_ || dropIfLost()) return;
    bool reconfigured = false;
    while (!lost_ && xApi()->XPending(display_)) {
        XEvent event;
        xApi()->XNextEvent(display_, &event);
        xApi()->XRRUpdateConfiguration(&event);
        if (event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify)
            reconfigured = true;
    }
    if (dropIfLost() || !reconfigured) return;
    reload(true);
    while (xApi()->XPending(display_)) { // the probe's own notifications
        XEvent event;
        xApi()->XNextEvent(display_, &event);
        xApi()->XRRUpdateConfiguration(&event);
    }
    if (changed_)
        for (const Output& output : std::vector<Output>(outputs_))
            changed_(output.id);
}

std::vector<DisplayID> X11Displays::onlineDisplays() {
    std::vector<DisplayID> ids;
    for (const Output& output : outputs_)
        ids.push_back(output.id);
    return ids;
}

std::uint32_t X11Displays::gammaCapacity(DisplayID display) {
    const Output* output = find(display);
    if (!output) return 0;
    int size = 0;
    bool ok =
        checked(display_, [&] { size = xApi()->XRRGetCrtcGammaSize(display_, output->crtc); });
    deferQueuedEvents();
    return ok ? std::uint32_t(std::max(size, 0)) : 0;
}

std::optional<GammaTables> X11Displays::readTables(DisplayID display, std::uint32_t capacity) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    XRRCrtcGamma* gamma = nullptr;
    bool ok = checked(display_, [&] { gamma = xApi()->XRRGetCrtcGamma(display_, output->crtc); });
    deferQueuedEvents();
    if (!ok || !gamma) {
        if (gamma) xApi()->XRRFreeGamma(gamma);
        return std::nullopt;
    }
    GammaTables tables;
    int count = std::min(gamma->size, int(capacity));
    for (int i = 0; i < count; ++i) {
        tables.r.push_back(float(gamma->red[i]) / 65535.0f);
        tables.g.push_back(float(gamma->green[i]) / 65535.0f);
        tables.b.push_back(float(gamma->blue[i]) / 65535.0f);
    }
    xApi()->XRRFreeGamma(gamma);
    return tables;
}

void X11Displays::writeTables(DisplayID display, const GammaTables& tables) {
    const Output* output = find(display);
    if (!output || tables.r.empty()) return;
    int size = int(tables.r.size());
    XRRCrtcGamma* gamma = xApi()->XRRAllocGamma(size);
    if (!gamma) return;
    auto entry = [](float value) {
        return (unsigned short)std::lround(std::clamp(double(value), 0.0, 1.0) * 65535);
    };
    for (int i = 0; i < size; ++i) {
        gamma->red[i] = entry(tables.r[size_t(i)]);
        gamma->green[i] = entry(i < int(tables.g.size()) ? tables.g[size_t(i)] : 0);
        gamma->blue[i] = entry(i < int(tables.b.size()) ? tables.b[size_t(i)] : 0);
    }
    xApi()->XRRSetCrtcGamma(display_, output->crtc, gamma);
    xApi()->XRRFreeGamma(gamma);
    xApi()->XFlush(display_); // an error (a CRTC that went away) is recorded and ignored
}

void X11Displays::restoreDefaults() {
    for (const Output& output : outputs_) {
        std::uint32_t size = gammaCapacity(output.id);
        if (size < 2) continue;
        GammaTables linear;
        for (std::uint32_t i = 0; i < size; ++i) {
            float value = float(i) / float(size - 1);
            linear.r.push_back(value), linear.g.push_back(value), linear.b.push_back(value);
        }
        writeTables(output.id, linear);
    }
}

bool X11Displays::isBuiltin(DisplayID display) {
    const Output* output = find(display);
    if (!output) return false;
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (output->outputName.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<std::string> X11Displays::uuid(DisplayID display) {
    const Output* output = find(display);
    return output ? output->uuid : std::nullopt;
}

std::optional<std::string> X11Displays::name(DisplayID display) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    return output->monitorName ? output->monitorName : output->outputName;
}

void X11Displays::onReconfiguration(std::function<void(DisplayID)> changed) {
    changed_ = std::move(changed);
}

std::optional<EDIDIdentity> parseEDID(const std::vector<unsigned char>& edid) {
    static constexpr unsigned char header[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin()))
        return std::nullopt;
    char key[64];
    // Manufacturer (three letters packed in five bits each), product code and serial number:
    // the same monitor on any port, across restarts.
    unsigned manufacturer = unsigned(edid[8]) << 8 | edid[9];
    unsigned product = unsigned(edid[10]) | unsigned(edid[11]) << 8;
    unsigned long serial =
        edid[12] | edid[13] << 8 | edid[14] << 16 | (unsigned long)edid[15] << 24;
    std::snprintf(key, sizeof key, "%c%c%c-%04X-%08lX", '@' + ((manufacturer >> 10) & 31),
                  '@' + ((manufacturer >> 5) & 31), '@' + (manufacturer & 31), product, serial);
    EDIDIdentity identity{key, std::nullopt};
    for (size_t at : {54u, 72u, 90u, 108u}) {
        if (edid[at] || edid[at + 1] || edid[at + 3] != 0xFC) continue;
        std::string text(edid.begin() + long(at) + 5, edid.begin() + long(at) + 18);
        text = text.substr(0, text.find('\n'));
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (!text.empty()) identity.monitorName = text;
    }
    return identity;
}

std::array<unsigned char, 20> sha1(const std::string& message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data = message;
    std::uint64_t bits = std::uint64_t(message.size()) * 8;
    data += char(0x80);
    while (data.size() % 64 != 56)
        data += char(0);
    for (int i = 7; i >= 0; --i)
        data += char((bits >> (i * 8)) & 0xFF);
    auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t chunk = 0; chunk < data.size(); chunk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t((unsigned char)data[chunk + 4 * i]) << 24 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 1]) << 16 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 2]) << 8 |
                   std::uint32_t((unsigned char)data[chunk + 4 * i + 3]);
        for (int i = 16; i < 80; ++i)
            w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20)
                f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40)
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60)
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else
                f = b ^ c ^ d, k = 0xCA62C1D6;
            std::uint32_t t = rotate(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotate(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<unsigned char, 20> digest;
    for (int i = 0; i < 20; ++i)
        digest[size_t(i)] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string nameBasedUUID(const std::string& name) {
    // The program's own namespace, so these never collide with other name-based UUIDs.
    static constexpr std::array<unsigned char, 16> space = {0x6b, 0x2f, 0x1e, 0x3a, 0x5c, 0x47,
                                                            0x4d, 0x1a, 0x9e, 0x21, 0x0f, 0x6c,
                                                            0x73, 0x8d, 0x52, 0x04};
    return nameBasedUUID(space, name);
}

std::string nameBasedUUID(const std::array<unsigned char, 16>& space, const std::string& name) {
    auto digest = sha1(std::string(reinterpret_cast<const char*>(space.data()), 16) + name);
    digest[6] = (digest[6] & 0x0F) | 0x50; // version 5
    digest[8] = (digest[8] & 0x3F) | 0x80; // RFC 4122 variant
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", digest[size_t(i)]);
        text += hex;
    }
    return text;
}

} // namespace zelvane
