/*
 * Reads and writes the gamma ramps of X11 outputs through RandR over an XCB connection. Opening
 * the connection checks the RandR version, subscribes to change notifications and fills outputs_,
 * the list of connected outputs with a CRTC that the per-display methods search by id. Once
 * watch() has supplied a run loop, handleEvents() turns notifications into a reload and one
 * callback per output, and a lost connection is closed and retried on a timer. The gamma methods
 * end by collecting events that XCB read along with their replies, so that these are handled too.
 */
#include "X11Displays.hpp"

#include "DisplayIdentity.hpp"
#include "Log.hpp"
#include "Xcb.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/randr.h>

namespace zelvane {

namespace {

// libxcb's RandR library, opened on first use with libxcb itself.
struct RandrApi {
// One list is expanded twice, into the members below and into the lookups in randr(), so a
// function added here is both declared and bound.
#define ZELVANE_RANDR_FUNCTIONS(F)                                                                 \
    F(xcb_randr_query_version)                                                                     \
    F(xcb_randr_query_version_reply)                                                               \
    F(xcb_randr_select_input)                                                                      \
    F(xcb_randr_get_screen_resources)                                                              \
    F(xcb_randr_get_screen_resources_reply)                                                        \
    F(xcb_randr_get_screen_resources_outputs)                                                      \
    F(xcb_randr_get_screen_resources_outputs_length)                                               \
    F(xcb_randr_get_screen_resources_current)                                                      \
    F(xcb_randr_get_screen_resources_current_reply)                                                \
    F(xcb_randr_get_screen_resources_current_outputs)                                              \
    F(xcb_randr_get_screen_resources_current_outputs_length)                                       \
    F(xcb_randr_get_output_info)                                                                   \
    F(xcb_randr_get_output_info_reply)                                                             \
    F(xcb_randr_get_output_info_name)                                                              \
    F(xcb_randr_get_output_info_name_length)                                                       \
    F(xcb_randr_get_output_property)                                                               \
    F(xcb_randr_get_output_property_reply)                                                         \
    F(xcb_randr_get_output_property_data)                                                          \
    F(xcb_randr_get_output_property_data_length)                                                   \
    F(xcb_randr_get_crtc_gamma_size)                                                               \
    F(xcb_randr_get_crtc_gamma_size_reply)                                                         \
    F(xcb_randr_get_crtc_gamma)                                                                    \
    F(xcb_randr_get_crtc_gamma_reply)                                                              \
    F(xcb_randr_get_crtc_gamma_red)                                                                \
    F(xcb_randr_get_crtc_gamma_green)                                                              \
    F(xcb_randr_get_crtc_gamma_blue)                                                               \
    F(xcb_randr_set_crtc_gamma)
// decltype only takes the type from the RandR header, so nothing here has to be linked against the
// library.
#define ZELVANE_DECLARE(name) decltype(&::name) name;
    ZELVANE_RANDR_FUNCTIONS(ZELVANE_DECLARE)
#undef ZELVANE_DECLARE
    xcb_extension_t* extension;
};

// The initializer runs once, so a failure is remembered as well: later calls return null without
// trying again. Only open() tests the result; the other users run with a connection or a listed
// output, which exist only after that test passed.
const RandrApi* randr() {
    static const RandrApi* loaded = []() -> const RandrApi* {
        if (!xcb::core()) return nullptr;
        // Static, because the returned pointer outlives this lambda.
        static RandrApi api;
        SharedLibrary library("libxcb-randr.so.0");
        library.bind(api.extension, "xcb_randr_id");
#define ZELVANE_BIND(name) library.bind(api.name, #name);
        ZELVANE_RANDR_FUNCTIONS(ZELVANE_BIND)
#undef ZELVANE_BIND
        return library.complete() ? &api : nullptr;
    }();
    return loaded;
}

using xcb::owned;

// Waits for two replies, the atom and then the property. A missing atom, a failed reply or an
// unexpected format all give an empty vector.
std::vector<unsigned char> outputEDID(xcb_connection_t* connection, xcb_randr_output_t output) {
    static constexpr char atomName[] = "EDID";
    // The 1 asks for the atom only if it already exists, so a server without it answers
    // XCB_ATOM_NONE instead of creating it. The length leaves out the terminating NUL: 5 - 1 = 4.
    auto atom = owned(xcb::core()->xcb_intern_atom_reply(
        connection, xcb::core()->xcb_intern_atom(connection, 1, sizeof atomName - 1, atomName),
        nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return {};
    // The length is counted in 32-bit units, so 256 allows up to 1024 bytes, which is eight EDID
    // blocks of 128 bytes.
    auto property = owned(randr()->xcb_randr_get_output_property_reply(
        connection,
        randr()->xcb_randr_get_output_property(connection, output, atom->atom, XCB_ATOM_ANY, 0, 256,
                                               0, 0),
        nullptr));
    std::vector<unsigned char> edid;
    // Only with format 8 is num_items a number of bytes; with 16 or 32 it would count wider items.
    if (property && property->format == 8) {
        const std::uint8_t* data = randr()->xcb_randr_get_output_property_data(property.get());
        edid.assign(data, data + property->num_items);
    }
    return edid;
}

// The next event: first those that a round trip read, then any on the connection.
xcb_generic_event_t* nextEvent(xcb_connection_t* connection, std::vector<void*>& queued) {
    // Queued events were read earlier than those still on the connection, so taking them first,
    // from the front, keeps the order of arrival. The caller frees the event.
    if (!queued.empty()) {
        auto* event = static_cast<xcb_generic_event_t*>(queued.front());
        queued.erase(queued.begin());
        return event;
    }
    return xcb::core()->xcb_poll_for_event(connection);
}

} // namespace

// The name is kept because a reconnect opens the same server again.
X11Displays::X11Displays(const char* name) : name_(name ? name : "") {
    open();
}

// Serves both the first connection and each retry. Any failure to connect or to find a usable
// RandR leaves display_ null, which is what the callers test.
void X11Displays::open() {
    if (!randr()) return;
    xcb::Connection connection = xcb::connect(name_);
    display_ = connection.connection;
    root_ = connection.root;
    if (!display_) return;
    const xcb_query_extension_reply_t* extension =
        xcb::core()->xcb_get_extension_data(display_, randr()->extension);
    // Asking for the version of an absent extension would make XCB shut the connection down, so
    // its presence is checked first.
    auto version = owned(extension && extension->present
                             ? randr()->xcb_randr_query_version_reply(
                                   display_,
                                   randr()->xcb_randr_query_version(
                                       display_, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION),
                                   nullptr)
                             : nullptr);
    // Outputs and CRTCs came with RandR 1.2, so 1.1 is turned down while 1.2 and 2.0 pass. A
    // non-null version also implies a non-null extension for the line below.
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 2))
        return close();
    // The server assigns this number, so it is read again for each connection.
    eventBase_ = extension->first_event;
    // Subscribing before the first reload means that a change between the two still sends a
    // notification.
    randr()->xcb_randr_select_input(display_, root_,
                                    XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                        XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                        XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    reload(false);
}

// Also runs with a null display_, as when the destructor follows a failed open(). The watch goes
// first, so the run loop no longer polls the descriptor when it is closed. outputs_ is left alone;
// dropIfLost() clears it.
void X11Displays::close() {
    watch_.reset();
    for (void* event : queued_)
        std::free(event);
    queued_.clear();
    // As Xlib's close does: wait until the server has handled every request (the last
    // tables written), which it might drop once it finds the connection gone.
    if (display_ && !xcb::core()->xcb_connection_has_error(display_))
        std::free(xcb::core()->xcb_get_input_focus_reply(
            display_, xcb::core()->xcb_get_input_focus(display_), nullptr));
    if (display_) xcb::core()->xcb_disconnect(display_); // a lost connection is only freed
    display_ = nullptr;
}

X11Displays::~X11Displays() {
    close();
}

// An XCB connection error is permanent, so lost_ stays set until a retry clears it for a new
// connection.
bool X11Displays::noteLoss() {
    if (display_ && xcb::core()->xcb_connection_has_error(display_)) lost_ = true;
    return lost_;
}

// True only for the call that does the closing; later ones find display_ null and return false.
// Clearing outputs_ makes find() return null, which keeps the gamma methods away from the null
// connection.
bool X11Displays::dropIfLost() {
    if (!noteLoss() || !display_) return false;
    // The server went away: no displays until one answers again.
    Log::say("the X server went away; waiting for it to come back", "X server");
    close();
    outputs_.clear();
    retryLater();
    return true;
}

// Without a run loop there is no reconnecting. Each failed attempt schedules the next one.
void X11Displays::retryLater() {
    if (!runLoop_) return;
    retry_ = runLoop_->after(reconnectDelay, [this] {
        if (display_) return;
        // Must come before watch(): its handleEvents() would see the old flag and drop the new
        // connection at once.
        lost_ = false;
        open();
        if (!display_) return retryLater();
        Log::say("the X server is back", "X server");
        // If the server vanishes again in here, outputs_ is empty afterwards and nothing is
        // reported below.
        watch(*runLoop_);
        if (changed_)
            for (const Output& output : std::vector<Output>(outputs_))
                changed_(output.id);
    });
}

// Rebuilds the list from nothing, so pointers from find() do not survive it. If the server does
// not give its resources, the list stays empty.
void X11Displays::reload(bool probe) {
    outputs_.clear();
    // After a change, ask the server to probe the outputs: some drivers report a newly
    // connected output only then. Otherwise the cheap current state serves.
    std::vector<xcb_randr_output_t> ids;
    // The time of the configuration the ids belong to, sent back with each question about an
    // output.
    xcb_timestamp_t configured = 0;
    if (probe) {
        auto resources = owned(randr()->xcb_randr_get_screen_resources_reply(
            display_, randr()->xcb_randr_get_screen_resources(display_, root_), nullptr));
        if (!resources) return;
        const xcb_randr_output_t* outputs =
            randr()->xcb_randr_get_screen_resources_outputs(resources.get());
        ids.assign(outputs, outputs + randr()->xcb_randr_get_screen_resources_outputs_length(
                                          resources.get()));
        configured = resources->config_timestamp;
    } else {
        auto resources = owned(randr()->xcb_randr_get_screen_resources_current_reply(
            display_, randr()->xcb_randr_get_screen_resources_current(display_, root_), nullptr));
        if (!resources) return;
        const xcb_randr_output_t* outputs =
            randr()->xcb_randr_get_screen_resources_current_outputs(resources.get());
        ids.assign(outputs,
                   outputs + randr()->xcb_randr_get_screen_resources_current_outputs_length(
                                 resources.get()));
        configured = resources->config_timestamp;
    }
    // Every question first, then the answers: one round trip for all the outputs.
    std::vector<xcb_randr_get_output_info_cookie_t> questions;
    questions.reserve(ids.size());
    for (xcb_randr_output_t id : ids)
        questions.push_back(randr()->xcb_randr_get_output_info(display_, id, configured));
    for (size_t i = 0; i < ids.size(); ++i) {
        xcb_randr_output_t id = ids[i];
        auto info =
            owned(randr()->xcb_randr_get_output_info_reply(display_, questions[i], nullptr));
        if (!info) continue;
        // The ramps belong to the CRTC, so a monitor that is plugged in but switched off has
        // nothing to write to and is left out.
        if (info->connection == XCB_RANDR_CONNECTION_CONNECTED && info->crtc != XCB_NONE) {
            const char* name =
                reinterpret_cast<const char*>(randr()->xcb_randr_get_output_info_name(info.get()));
            // The name in the reply has no terminating NUL, so its length has to be passed.
            Output output{DisplayID(id), info->crtc,
                          std::string(name, size_t(randr()->xcb_randr_get_output_info_name_length(
                                                info.get()))),
                          std::nullopt, std::nullopt};
            // Without a usable EDID both fields stay empty: uuid() then has no answer and name()
            // falls back to the output name.
            if (auto identity = parseEDID(outputEDID(display_, id))) {
                output.uuid = nameBasedUUID(identity->key);
                output.monitorName = identity->monitorName;
            }
            outputs_.push_back(std::move(output));
        }
    }
}

// The pointer leads into outputs_ and is valid only until the next reload.
const X11Displays::Output* X11Displays::find(DisplayID display) const {
    for (const Output& output : outputs_)
        if (output.id == display) return &output;
    return nullptr;
}

void X11Displays::deferQueuedEvents() {
    // A round trip may have read notifications into XCB's queue; the descriptor will not
    // become readable for them again, so handle them soon, outside the current call.
    if (!display_) return;
    // A handler is posted only when the queue goes from empty to filled. If gammaCapacity() finds
    // two events and readTables() a third before the handler runs, one handler drains all three.
    // Events queued before there is a run loop wait for the handleEvents() call in watch().
    bool had = !queued_.empty();
    while (xcb_generic_event_t* event = xcb::core()->xcb_poll_for_queued_event(display_))
        queued_.push_back(event);
    if (!had && !queued_.empty() && runLoop_)
        deferred_ = runLoop_->post([this] { handleEvents(); });
}

void X11Displays::watch(RunLoop& runLoop) {
    if (!display_) return;
    // Kept for the posted handlers and for the reconnect timer, which calls watch() again with the
    // new descriptor.
    runLoop_ = &runLoop;
    watch_ =
        runLoop.watch(xcb::core()->xcb_get_file_descriptor(display_), [this] { handleEvents(); });
    handleEvents(); // anything that arrived before the watch
}

// Loss is tested before and after draining, since a hang-up may show only while reading. Without a
// RandR change the events are just freed.
void X11Displays::handleEvents() {
    if (!display_ || dropIfLost()) return;
    // Reads what has arrived; true if any of it was a RandR change. Errors of requests that
    // wait for no reply (a CRTC that went away) arrive here too, as events of type 0.
    auto drain = [this] {
        bool reconfigured = false;
        // Goes on after the first match, so a burst of notifications costs one reload.
        while (xcb_generic_event_t* event = nextEvent(display_, queued_)) {
            // The top bit marks events sent by another client and is masked off. With an event
            // base of 89, types 89 and 90 count as changes, and 217 (89 + 128) is read as 89.
            int type = event->response_type & 0x7f;
            reconfigured = reconfigured || type == eventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                           type == eventBase_ + XCB_RANDR_NOTIFY;
            std::free(event);
        }
        return reconfigured;
    };
    bool reconfigured = drain();
    if (dropIfLost() || !reconfigured) return;
    reload(true);
    // The probe's own notifications come back; so may the rest of a change still going on
    // (an output connected, then given a CRTC). Either is read again from the current state,
    // which probes nothing and so notifies nothing.
    if (drain()) reload(false);
    // The queue was emptied by the drain, so whatever the last round trips read gets a handler of
    // its own.
    deferQueuedEvents();
    // Reports every listed output, not just the one that changed. The loop runs over a copy, so a
    // callback that leads to another reload does not pull the list away.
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

// Waits for the server on each call. An unknown display and a failed reply both give 0.
std::uint32_t X11Displays::gammaCapacity(DisplayID display) {
    const Output* output = find(display);
    if (!output) return 0;
    auto size = owned(randr()->xcb_randr_get_crtc_gamma_size_reply(
        display_, randr()->xcb_randr_get_crtc_gamma_size(display_, xcb_randr_crtc_t(output->crtc)),
        nullptr));
    deferQueuedEvents();
    return size ? std::uint32_t(size->size) : 0;
}

std::optional<GammaTables> X11Displays::readTables(DisplayID display, std::uint32_t capacity) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    auto gamma = owned(randr()->xcb_randr_get_crtc_gamma_reply(
        display_, randr()->xcb_randr_get_crtc_gamma(display_, xcb_randr_crtc_t(output->crtc)),
        nullptr));
    // Done before the reply is tested, so events read during a failed request are handled as well.
    deferQueuedEvents();
    if (!gamma) return std::nullopt;
    const std::uint16_t* red = randr()->xcb_randr_get_crtc_gamma_red(gamma.get());
    const std::uint16_t* green = randr()->xcb_randr_get_crtc_gamma_green(gamma.get());
    const std::uint16_t* blue = randr()->xcb_randr_get_crtc_gamma_blue(gamma.get());
    GammaTables tables;
    // A smaller capacity cuts the ramp instead of resampling it: 1024 entries with a capacity of
    // 256 give the first 256.
    std::uint32_t count = std::min(std::uint32_t(gamma->size), capacity);
    for (std::uint32_t i = 0; i < count; ++i) {
        tables.r.push_back(float(red[i]) / 65535.0f);
        tables.g.push_back(float(green[i]) / 65535.0f);
        tables.b.push_back(float(blue[i]) / 65535.0f);
    }
    return tables;
}

// The length of the red table sets the size for all three. Shorter green or blue tables are filled
// up with 0, and longer ones are cut.
void X11Displays::writeTables(DisplayID display, const GammaTables& tables) {
    const Output* output = find(display);
    if (!output || tables.r.empty()) return;
    std::size_t size = tables.r.size();
    // Clamps, then rounds to the nearest: 1.2 gives 65535, and 0.5 gives 32767.5 and so 32768.
    auto entry = [](float value) {
        return std::uint16_t(std::lround(std::clamp(double(value), 0.0, 1.0) * 65535));
    };
    std::vector<std::uint16_t> red(size), green(size), blue(size);
    for (std::size_t i = 0; i < size; ++i) {
        red[i] = entry(tables.r[i]);
        green[i] = entry(i < tables.g.size() ? tables.g[i] : 0);
        blue[i] = entry(i < tables.b.size() ? tables.b[i] : 0);
    }
    randr()->xcb_randr_set_crtc_gamma(display_, xcb_randr_crtc_t(output->crtc), std::uint16_t(size),
                                      red.data(), green.data(), blue.data());
    xcb::core()->xcb_flush(display_); // an error (a CRTC that went away) comes as an event, ignored
    // XCB reads whatever the server sent while it writes: those events too, soon.
    deferQueuedEvents();
}

// Writes the identity ramp, not the tables found at the start. A ramp needs two entries to have
// both ends, and size 0 is a CRTC that gave no answer. Events read on the way are only queued, so
// outputs_ does not change under the loop.
void X11Displays::restoreDefaults() {
    for (const Output& output : outputs_) {
        std::uint32_t size = gammaCapacity(output.id);
        if (size < 2) continue;
        writeTables(output.id, GammaTables::linear(size));
    }
}

// Judged by the output's connector name, not by its EDID.
bool X11Displays::isBuiltin(DisplayID display) {
    const Output* output = find(display);
    return output && isBuiltinConnector(output->outputName);
}

// Empty both for an unknown display and for one whose EDID gave no identity.
std::optional<std::string> X11Displays::uuid(DisplayID display) {
    const Output* output = find(display);
    return output ? output->uuid : std::nullopt;
}

// Prefers the monitor's own name from the EDID, so a known display has a name even without one.
std::optional<std::string> X11Displays::name(DisplayID display) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    return output->monitorName ? output->monitorName : output->outputName;
}

// Holds one callback: a second call replaces the first, and an empty function turns the reports
// off.
void X11Displays::onReconfiguration(std::function<void(DisplayID)> changed) {
    changed_ = std::move(changed);
}

} // namespace zelvane
