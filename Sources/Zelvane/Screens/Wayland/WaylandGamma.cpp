#include "WaylandGamma.hpp"

#include "DisplayIdentity.hpp"

#include "wlr-gamma-control-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace zelvane {

struct WaylandGamma::Output {
    WaylandGamma* owner;
    std::uint32_t global;
    std::uint32_t version;
    ::wl_output* proxy = nullptr;
    bool done = false;
    std::string make, model, connector, description;

    zwlr_gamma_control_v1* control = nullptr;
    std::uint32_t size = 0; // entries per ramp, once the compositor told us
    bool refused = false;   // the last control failed
    // Frames wait for the compositor to have seen the previous one; only the newest waits.
    ::wl_callback* inFlight = nullptr;
    std::optional<std::vector<std::uint16_t>> waiting;
    std::optional<GammaTables> lastSent;
    int rampFd = -1; // the file the ramps go through, rewritten for every frame
    size_t rampBytes = 0;

    ~Output() {
        if (rampFd >= 0) ::close(rampFd);
        if (inFlight) ::wl_callback_destroy(inFlight);
        if (control) zwlr_gamma_control_v1_destroy(control);
        if (proxy) {
            if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                ::wl_output_release(proxy);
            else
                ::wl_output_destroy(proxy);
        }
    }
};

namespace {

using Output = WaylandGamma::Output;

void outputGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t,
                    const char* make, const char* model, int32_t) {
    auto* output = static_cast<Output*>(data);
    output->make = make ? make : "";
    output->model = model ? model : "";
}
void outputMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void outputDone(void* data, wl_output*) {
    auto* output = static_cast<Output*>(data);
    output->owner->outputDone(*output);
}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void* data, wl_output*, const char* name) {
    static_cast<Output*>(data)->connector = name ? name : "";
}
void outputDescription(void* data, wl_output*, const char* description) {
    static_cast<Output*>(data)->description = description ? description : "";
}
const wl_output_listener outputListener{outputGeometry, outputMode, outputDone,
                                        outputScale,    outputName, outputDescription};

void gammaSize(void* data, zwlr_gamma_control_v1*, uint32_t size) {
    auto* output = static_cast<Output*>(data);
    output->owner->controlSized(*output, size);
}
void gammaFailed(void* data, zwlr_gamma_control_v1*) {
    auto* output = static_cast<Output*>(data);
    output->owner->controlFailed(*output);
}
const zwlr_gamma_control_v1_listener gammaListener{gammaSize, gammaFailed};

void frameDone(void* data, wl_callback*, uint32_t) {
    auto* output = static_cast<Output*>(data);
    output->owner->frameSeen(*output);
}
const wl_callback_listener frameListener{frameDone};

void registryGlobal(void* data, wl_registry*, uint32_t name, const char* interface,
                    uint32_t version) {
    auto* self = static_cast<WaylandGamma*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        self->outputAdded(name, version);
    } else if (std::strcmp(interface, zwlr_gamma_control_manager_v1_interface.name) == 0) {
        self->managerAdded(name);
    }
}
void registryGlobalRemove(void* data, wl_registry*, uint32_t name) {
    static_cast<WaylandGamma*>(data)->globalRemoved(name);
}
const wl_registry_listener registryListener{registryGlobal, registryGlobalRemove};

void syncDone(void* data, wl_callback*, uint32_t) {
    *static_cast<bool*>(data) = true;
}
const wl_callback_listener syncListener{syncDone};

// A round trip that gives up after the time: a compositor that never answers is absent.
bool roundtripOn(::wl_display* display, int timeoutMs) {
    bool done = false;
    ::wl_callback* callback = ::wl_display_sync(display);
    ::wl_callback_add_listener(callback, &syncListener, &done);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = true;
    while (ok && !done) {
        if (::wl_display_dispatch_pending(display) < 0) ok = false;
        if (!ok || done) break;
        while (::wl_display_prepare_read(display) != 0)
            if (::wl_display_dispatch_pending(display) < 0) break;
        if (::wl_display_flush(display) < 0 && errno != EAGAIN) {
            ::wl_display_cancel_read(display);
            ok = false;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        pollfd readable{::wl_display_get_fd(display), POLLIN, 0};
        int ready = left > 0 ? ::poll(&readable, 1, int(left)) : 0;
        if (ready > 0) {
            if (::wl_display_read_events(display) < 0) ok = false;
        } else {
            ::wl_display_cancel_read(display);
            if (ready == 0 || errno != EINTR) ok = false;
        }
    }
    if (ok && !done && ::wl_display_dispatch_pending(display) < 0) ok = false;
    ::wl_callback_destroy(callback); // events still on their way for it are dropped
    return ok && done;
}

// Nearest 16-bit entry (halves away from zero, as lround would) without a library call: a
// frame converts thousands of them.
std::uint16_t entry(float value) {
    return std::uint16_t(std::clamp(double(value), 0.0, 1.0) * 65535 + 0.5);
}

// Writes the three ramps at the start of the output's file and rewinds it, as the compositor
// reads from the current position. One file per output serves every frame: the next frame is
// written only after the compositor has answered for the last one, so it never reads a table
// being written.
bool writeRamps(int& fd, size_t& bytes, const std::vector<std::uint16_t>& ramps) {
    if (fd < 0) fd = ::memfd_create("zelvane-gamma", MFD_CLOEXEC);
    if (fd < 0) return false;
    const char* data = reinterpret_cast<const char*>(ramps.data());
    size_t length = ramps.size() * sizeof(std::uint16_t), done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, length - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    // A shorter table than before (an output whose size changed) must not leave a tail.
    if (length != bytes && ::ftruncate(fd, off_t(length)) != 0) return false;
    bytes = length;
    return ::lseek(fd, 0, SEEK_SET) == 0;
}

} // namespace

WaylandGamma::WaylandGamma(const char* name) {
    const char* wanted = name ? name : std::getenv("WAYLAND_DISPLAY");
    if (!wanted || !*wanted) return;
    display_ = ::wl_display_connect(wanted);
    if (!display_) return;
    registry_ = ::wl_display_get_registry(display_);
    ::wl_registry_add_listener(registry_, &registryListener, this);
    // The globals, then the outputs' descriptions (their controls are asked for on `done`),
    // then the controls' answers. A compositor that does not answer within the time is
    // treated as absent rather than hanging the start.
    for (int step = 0; step < 3 && display_; ++step) {
        if (!roundtrip(5000)) {
            lost();
            return;
        }
        if (!manager_) return; // no gamma control: the outputs are of no use (GNOME, KDE)
    }
}

WaylandGamma::~WaylandGamma() {
    watch_.reset();
    outputs_.clear();
    if (manager_) zwlr_gamma_control_manager_v1_destroy(manager_);
    if (registry_) ::wl_registry_destroy(registry_);
    if (display_) {
        ::wl_display_flush(display_);
        ::wl_display_disconnect(display_);
    }
}

int WaylandGamma::fileDescriptor() const {
    return display_ ? ::wl_display_get_fd(display_) : -1;
}

bool WaylandGamma::roundtrip(int timeoutMs) {
    return roundtripOn(display_, timeoutMs);
}

bool WaylandGamma::compositorOffersGammaControl(const char* name) {
    if (!name || !*name) return false;
    ::wl_display* display = ::wl_display_connect(name);
    if (!display) return false;
    bool offered = false;
    ::wl_registry* registry = ::wl_display_get_registry(display);
    static const wl_registry_listener listener{
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, zwlr_gamma_control_manager_v1_interface.name) == 0)
                *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, uint32_t) {}};
    ::wl_registry_add_listener(registry, &listener, &offered);
    bool answered = roundtripOn(display, 1000);
    ::wl_registry_destroy(registry);
    ::wl_display_disconnect(display);
    return answered && offered;
}

void WaylandGamma::watch(RunLoop& runLoop) {
    if (!display_) return;
    runLoop_ = &runLoop;
    watch_ = runLoop.watch(fileDescriptor(), [this] { handleEvents(true); });
    handleEvents(false); // anything that arrived before the watch
}

void WaylandGamma::handleEvents(bool readable) {
    if (!display_) return;
    while (::wl_display_prepare_read(display_) != 0) {
        if (::wl_display_dispatch_pending(display_) < 0) return lost();
        if (!display_) return;
    }
    if (readable) {
        if (::wl_display_read_events(display_) < 0) return lost();
    } else {
        ::wl_display_cancel_read(display_);
    }
    if (::wl_display_dispatch_pending(display_) < 0) return lost();
    flush();
}

void WaylandGamma::flush() {
    // A full socket keeps the rest in the library's buffer for the next flush.
    if (display_) ::wl_display_flush(display_);
}

void WaylandGamma::lost() {
    // The compositor went away (or broke the connection): every output is gone with it.
    std::vector<DisplayID> gone = everyOutput();
    watch_.reset();
    outputs_.clear();
    if (manager_) zwlr_gamma_control_manager_v1_destroy(manager_);
    manager_ = nullptr;
    if (registry_) ::wl_registry_destroy(registry_);
    registry_ = nullptr;
    ::wl_display_disconnect(display_);
    display_ = nullptr;
    for (DisplayID display : gone)
        report(display);
}

void WaylandGamma::report(DisplayID display) {
    if (changed_) changed_(display);
}

std::vector<DisplayID> WaylandGamma::everyOutput() const {
    // A copy: a report may reach code that changes the outputs.
    std::vector<DisplayID> ids;
    for (auto& output : outputs_)
        ids.push_back(output->global);
    return ids;
}

WaylandGamma::Output* WaylandGamma::find(DisplayID display) const {
    for (auto& output : outputs_)
        if (output->global == display) return output.get();
    return nullptr;
}

void WaylandGamma::outputAdded(std::uint32_t global, std::uint32_t version) {
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->global = global;
    output->version = std::min<std::uint32_t>(version, 4);
    output->proxy = static_cast<::wl_output*>(
        ::wl_registry_bind(registry_, global, &wl_output_interface, output->version));
    ::wl_output_add_listener(output->proxy, &outputListener, output.get());
    Output& added = *output;
    outputs_.push_back(std::move(output));
    if (added.version < 2) outputDone(added); // no `done` before version 2
}

void WaylandGamma::managerAdded(std::uint32_t global) {
    if (manager_) return;
    manager_ = static_cast<zwlr_gamma_control_manager_v1*>(
        ::wl_registry_bind(registry_, global, &zwlr_gamma_control_manager_v1_interface, 1));
    managerGlobal_ = global;
    // Outputs announced before it (or while it was gone) get their controls now.
    for (auto& output : outputs_) {
        if (!output->done || output->control) continue;
        createControl(*output);
        output->size = 0; // reported once the compositor gives the size
    }
}

void WaylandGamma::globalRemoved(std::uint32_t global) {
    if (manager_ && global == managerGlobal_) {
        // Gamma control withdrawn: no output can be tinted until it is offered again.
        for (auto& output : outputs_) {
            destroyControl(*output);
            output->refused = true;
        }
        zwlr_gamma_control_manager_v1_destroy(manager_);
        manager_ = nullptr;
        flush();
        for (DisplayID display : everyOutput())
            report(display);
        return;
    }
    auto at = std::find_if(outputs_.begin(), outputs_.end(),
                           [global](auto& output) { return output->global == global; });
    if (at == outputs_.end()) return;
    outputs_.erase(at);
    flush();
    report(global);
    retryRefused(); // the outputs changed: a refused one may be free now
}

void WaylandGamma::outputDone(Output& output) {
    if (output.done) {
        // A new mode or description: like a RandR change, a reason to write the look again.
        report(output.global);
        return;
    }
    output.done = true;
    if (manager_) createControl(output);
    retryRefused();
}

void WaylandGamma::createControl(Output& output) {
    if (!manager_ || output.control) return;
    output.refused = false;
    output.control = zwlr_gamma_control_manager_v1_get_gamma_control(manager_, output.proxy);
    zwlr_gamma_control_v1_add_listener(output.control, &gammaListener, &output);
    flush();
}

void WaylandGamma::destroyControl(Output& output) {
    output.waiting.reset();
    output.lastSent.reset();
    if (!output.control) return;
    zwlr_gamma_control_v1_destroy(output.control);
    output.control = nullptr;
}

void WaylandGamma::controlSized(Output& output, std::uint32_t size) {
    if (size < 2) return controlFailed(output);
    bool news = output.size != size;
    output.size = size;
    if (news) report(output.global);
}

void WaylandGamma::controlFailed(Output& output) {
    destroyControl(output);
    flush();
    output.refused = true;
    report(output.global);
}

void WaylandGamma::retryRefused() {
    for (auto& output : outputs_) {
        if (!output->refused) continue;
        createControl(*output); // its size, when it comes, reports the display again
        output->size = 0;
    }
}

void WaylandGamma::frameSeen(Output& output) {
    ::wl_callback_destroy(output.inFlight);
    output.inFlight = nullptr;
    if (output.waiting && output.control) {
        std::vector<std::uint16_t> ramps = std::move(*output.waiting);
        output.waiting.reset();
        send(output, std::move(ramps));
    }
}

bool WaylandGamma::idle() const {
    return std::none_of(outputs_.begin(), outputs_.end(),
                        [](auto& output) { return output->inFlight != nullptr; });
}

bool WaylandGamma::refused(DisplayID display) const {
    Output* output = find(display);
    return output && output->refused;
}

std::vector<DisplayID> WaylandGamma::onlineDisplays() {
    std::vector<DisplayID> ids;
    for (auto& output : outputs_)
        if (output->done) ids.push_back(output->global);
    return ids;
}

std::uint32_t WaylandGamma::gammaCapacity(DisplayID display) {
    Output* output = find(display);
    return output && !output->refused ? output->size : 0;
}

std::optional<GammaTables> WaylandGamma::readTables(DisplayID display, std::uint32_t capacity) {
    Output* output = find(display);
    if (!output || output->refused || output->size < 2) return std::nullopt;
    GammaTables tables = output->lastSent ? *output->lastSent : GammaTables::linear(output->size);
    for (auto* list : {&tables.r, &tables.g, &tables.b})
        if (list->size() > capacity) list->resize(capacity);
    return tables;
}

void WaylandGamma::writeTables(DisplayID display, const GammaTables& tables) {
    Output* output = find(display);
    if (!output || output->refused || output->size < 2 || tables.r.size() != output->size ||
        tables.g.size() != output->size || tables.b.size() != output->size)
        return;
    if (!output->control) createControl(*output); // released by a restore
    std::vector<std::uint16_t> ramps(size_t(output->size) * 3);
    for (size_t i = 0; i < output->size; ++i) {
        ramps[i] = entry(tables.r[i]);
        ramps[output->size + i] = entry(tables.g[i]);
        ramps[2 * output->size + i] = entry(tables.b[i]);
    }
    output->lastSent = tables;
    if (output->inFlight) {
        output->waiting = std::move(ramps); // replaces a frame that never went out
        return;
    }
    send(*output, std::move(ramps));
}

void WaylandGamma::send(Output& output, std::vector<std::uint16_t> ramps) {
    if (!writeRamps(output.rampFd, output.rampBytes, ramps)) return;
    zwlr_gamma_control_v1_set_gamma(output.control, output.rampFd);
    output.inFlight = ::wl_display_sync(display_);
    ::wl_callback_add_listener(output.inFlight, &frameListener, &output);
    flush();
}

void WaylandGamma::restoreDefaults() {
    for (auto& output : outputs_)
        destroyControl(*output);
    flush();
    // The process usually ends right after; a compositor that notices the hang-up first drops
    // the unread requests, so the let-go is only certain once it has answered after them.
    if (display_) roundtrip(1000);
}

bool WaylandGamma::isBuiltin(DisplayID display) {
    Output* output = find(display);
    return output && isBuiltinConnector(output->connector);
}

std::optional<std::string> WaylandGamma::uuid(DisplayID display) {
    Output* output = find(display);
    if (!output) return std::nullopt;
    // The monitor itself (wlroots describes it as "make model serial (connector)"), so its
    // brightness follows it to another port; else its make and model; else the connector.
    std::string key = output->description;
    std::string suffix = " (" + output->connector + ")";
    if (!output->connector.empty() && key.size() > suffix.size() &&
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
        key.resize(key.size() - suffix.size());
    if (key.empty() && !output->make.empty() && !output->model.empty())
        key = output->make + " " + output->model;
    if (key.empty()) key = output->connector;
    if (key.empty()) return std::nullopt;
    return nameBasedUUID("wayland " + key);
}

std::optional<std::string> WaylandGamma::name(DisplayID display) {
    Output* output = find(display);
    if (!output) return std::nullopt;
    if (!output->connector.empty()) return output->connector;
    if (!output->model.empty() && output->model != "Unknown") return output->model;
    if (!output->description.empty()) return output->description;
    return std::nullopt;
}

void WaylandGamma::onReconfiguration(std::function<void(DisplayID)> changed) {
    changed_ = std::move(changed);
}

} // namespace zelvane
