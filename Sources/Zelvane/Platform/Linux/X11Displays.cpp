/*
 * Lists the connected, active outputs of an X server through RandR, reads and writes their CRTC
 * gamma ramps, and derives a lasting identity for each monitor from its EDID. open connects,
 * checks the version and lets reload fill outputs_, which the per-display methods search through
 * find. Waiting for a reply can pull notifications into XCB's queue, so ramp reads and writes end
 * in deferQueuedEvents, which parks them in queued_ and posts handleEvents. handleEvents reloads
 * the outputs after a change and then calls changed_. When the connection is lost, dropIfLost
 * empties the state and retryLater reopens it, which needs the run loop that watch stored.
 */
#include "X11Displays.hpp"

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
// The list is expanded twice, once to declare the pointers and once to bind them, so a function
// added here gets both.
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
// decltype takes the signature from the xcb header without evaluating the name, so the program
// needs no link to the library. The leading :: picks the global function and not the member of the
// same name.
#define ZELVANE_DECLARE(name) decltype(&::name) name;
    ZELVANE_RANDR_FUNCTIONS(ZELVANE_DECLARE)
#undef ZELVANE_DECLARE
    xcb_extension_t* extension;
};

// Loads the library once and keeps the outcome for the life of the process: a failure is
// remembered as null and not tried again. One missing symbol is enough for null, so a non-null
// result has every pointer set.
const RandrApi* randr() {
    static const RandrApi* loaded = []() -> const RandrApi* {
        void* library =
            xcb::core() ? ::dlopen("libxcb-randr.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!library) return nullptr;
        static RandrApi api;
        bool complete = xcb::bind(api.extension, library, "xcb_randr_id");
// bind stands before && so that it still runs for the remaining names after one has failed.
#define ZELVANE_BIND(name) complete = xcb::bind(api.name, library, #name) && complete;
        ZELVANE_RANDR_FUNCTIONS(ZELVANE_BIND)
#undef ZELVANE_BIND
        return complete ? &api : nullptr;
    }();
    return loaded;
}

using xcb::owned;

// Returns an empty vector when the server has no such atom, when the reply fails, or when the
// property does not hold bytes.
std::vector<unsigned char> outputEDID(xcb_connection_t* connection, xcb_randr_output_t output) {
    static constexpr char atomName[] = "EDID";
    // The 1 asks for an existing atom only: a server that never interned the name answers
    // XCB_ATOM_NONE instead of creating it.
    auto atom = owned(xcb::core()->xcb_intern_atom_reply(
        connection, xcb::core()->xcb_intern_atom(connection, 1, sizeof atomName - 1, atomName),
        nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return {};
    // The length counts 4-byte units, so 256 reads up to 1024 bytes, or eight EDID blocks of 128.
    auto property = owned(randr()->xcb_randr_get_output_property_reply(
        connection,
        randr()->xcb_randr_get_output_property(connection, output, atom->atom, XCB_ATOM_ANY, 0, 256,
                                               0, 0),
        nullptr));
    std::vector<unsigned char> edid;
    // Format 8 means one byte per item, which is what lets num_items serve as the byte count
    // below.
    if (property && property->format == 8) {
        const std::uint8_t* data = randr()->xcb_randr_get_output_property_data(property.get());
        edid.assign(data, data + property->num_items);
    }
    return edid;
}

// The next event: first those that a round trip read, then any on the connection.
xcb_generic_event_t* nextEvent(xcb_connection_t* connection, std::vector<void*>& queued) {
    // Parked events were read earlier than whatever is still on the connection, so taking them
    // first keeps the server's order. Either way the caller owns the event and has to free it.
    if (!queued.empty()) {
        auto* event = static_cast<xcb_generic_event_t*>(queued.front());
        queued.erase(queued.begin());
        return event;
    }
    return xcb::core()->xcb_poll_for_event(connection);
}

} // namespace

// The name is kept because retryLater opens the same display again.
X11Displays::X11Displays(const char* name) : name_(name ? name : "") {
    open();
}

// Every failure leaves display_ null and outputs_ empty, which the caller sees as a driver without
// displays. Runs from the constructor and again from retryLater, where close has already let the
// old connection go.
void X11Displays::open() {
    if (!randr()) return;
    xcb::Connection connection = xcb::connect(name_);
    display_ = connection.connection;
    root_ = connection.root;
    if (!display_) return;
    // XCB caches this reply and owns it, so it is not wrapped in owned.
    const xcb_query_extension_reply_t* extension =
        xcb::core()->xcb_get_extension_data(display_, randr()->extension);
    // The presence test has to come first: XCB shuts a connection down when a request for an
    // absent extension is sent on it.
    auto version = owned(extension && extension->present
                             ? randr()->xcb_randr_query_version_reply(
                                   display_,
                                   randr()->xcb_randr_query_version(
                                       display_, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION),
                                   nullptr)
                             : nullptr);
    // Outputs and CRTCs came with RandR 1.2: 1.1 is turned away, 1.2, 1.5 and 2.0 pass.
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 2))
        return close();
    // The server assigns extension event codes at run time, so handleEvents compares against this
    // base.
    eventBase_ = extension->first_event;
    // Selected before the outputs are read, so a change during that first read is still notified.
    // It needs no flush, since waiting for reload's first reply sends it.
    randr()->xcb_randr_select_input(display_, root_,
                                    XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                        XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                        XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    reload(false);
}

// Leaves outputs_ and lost_ alone: dropIfLost clears the first, retryLater the second. The watch
// goes first, while its descriptor is still open. Calling it again without a connection does
// nothing more.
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

// lost_ stays set after close has nulled display_, until retryLater clears it.
bool X11Displays::noteLoss() {
    if (display_ && xcb::core()->xcb_connection_has_error(display_)) lost_ = true;
    return lost_;
}

// True only for the call that finds the loss. Later calls see display_ null and return false, so
// one loss starts one chain of retries. On true the caller has to stop, as the connection and the
// outputs are gone.
bool X11Displays::dropIfLost() {
    if (!noteLoss() || !display_) return false;
    // The server went away: no displays until one answers again.
    std::fputs("Zelvane: the X server went away; waiting for it to come back\n", stderr);
    // display_ must be null before the retry runs, which otherwise takes the connection for
    // restored and ends.
    close();
    outputs_.clear();
    retryLater();
    return true;
}

// Without a run loop there is no retry. Each failed attempt schedules the next, so with a delay of
// 2.0 the tries come about 2, 4 and 6 seconds after the loss.
void X11Displays::retryLater() {
    if (!runLoop_) return;
    runLoop_->after(reconnectDelay, [this, alive = std::weak_ptr<int>(alive_)] {
        // expired() is tested first, because display_ is reached through `this`, which is dangling
        // once the driver is destroyed.
        if (alive.expired() || display_) return;
        // Left set, it would make the handleEvents call inside watch drop the new connection at
        // once.
        lost_ = false;
        open();
        if (!display_) return retryLater();
        std::fputs("Zelvane: the X server is back\n", stderr);
        watch(*runLoop_);
        // Loops over a copy, so outputs_ may change while changed_ runs.
        if (changed_)
            for (const Output& output : std::vector<Output>(outputs_))
                changed_(output.id);
    });
}

// Empties outputs_ before asking, so a failed request leaves no displays rather than old ones.
// Pointers from find are invalid afterwards.
void X11Displays::reload(bool probe) {
    outputs_.clear();
    // After a change, ask the server to probe the outputs: some drivers report a newly
    // connected output only then. Otherwise the cheap current state serves.
    std::vector<xcb_randr_output_t> ids;
    // The output queries below quote the configuration time of the list their ids came from.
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
    for (xcb_randr_output_t id : ids) {
        auto info = owned(randr()->xcb_randr_get_output_info_reply(
            display_, randr()->xcb_randr_get_output_info(display_, id, configured), nullptr));
        // An output whose query fails is left out; the others are still listed.
        if (!info) continue;
        // A connected monitor that is switched off has no CRTC, and so no ramp to read or write.
        if (info->connection == XCB_RANDR_CONNECTION_CONNECTED && info->crtc != XCB_NONE) {
            const char* name =
                reinterpret_cast<const char*>(randr()->xcb_randr_get_output_info_name(info.get()));
            // The name in the reply has no terminating NUL, so its length is passed along.
            Output output{DisplayID(id), info->crtc,
                          std::string(name, size_t(randr()->xcb_randr_get_output_info_name_length(
                                                info.get()))),
                          std::nullopt, std::nullopt};
            // Without a usable EDID the display is still listed: uuid stays empty and name falls
            // back to the output's name.
            if (auto identity = parseEDID(outputEDID(display_, id))) {
                // Hashes the EDID key alone, so two monitors with equal manufacturer, product and
                // serial get the same uuid.
                output.uuid = nameBasedUUID(identity->key);
                output.monitorName = identity->monitorName;
            }
            outputs_.push_back(std::move(output));
        }
    }
}

// The pointer lasts until the next reload. outputs_ is filled only over an open connection and
// emptied when that is lost, so a found output also tells the caller that display_ is set.
const X11Displays::Output* X11Displays::find(DisplayID display) const {
    for (const Output& output : outputs_)
        if (output.id == display) return &output;
    return nullptr;
}

void X11Displays::deferQueuedEvents() {
    // A round trip may have read notifications into XCB's queue; the descriptor will not
    // become readable for them again, so handle them soon, outside the current call.
    if (!display_) return;
    // A non-empty queue already has its handler posted, so several round trips in a row share one
    // post.
    bool had = !queued_.empty();
    // This variant takes what XCB has already read and does not touch the socket.
    while (xcb_generic_event_t* event = xcb::core()->xcb_poll_for_queued_event(display_))
        queued_.push_back(event);
    // Before watch there is no run loop: the events stay in queued_ until watch calls
    // handleEvents.
    if (!had && !queued_.empty() && runLoop_)
        runLoop_->post([this, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.expired()) handleEvents();
        });
}

// Needs an open connection; without one it stores nothing. Storing the run loop is also what
// enables the reconnects and the posted handling of parked events. Runs again for the new
// descriptor after a reconnect.
void X11Displays::watch(RunLoop& runLoop) {
    if (!display_) return;
    runLoop_ = &runLoop;
    watch_ =
        runLoop.watch(xcb::core()->xcb_get_file_descriptor(display_), [this] { handleEvents(); });
    handleEvents(); // anything that arrived before the watch
}

// Reads everything waiting before it reloads, so a burst of notifications costs one probe. The
// loss test is repeated after the drain because a broken connection may show only on reading.
void X11Displays::handleEvents() {
    if (!display_ || dropIfLost()) return;
    // Reads what has arrived; true if any of it was a RandR change. Errors of requests that
    // wait for no reply (a CRTC that went away) arrive here too, as events of type 0.
    auto drain = [this] {
        bool reconfigured = false;
        while (xcb_generic_event_t* event = nextEvent(display_, queued_)) {
            // The top bit marks events that a client sent with SendEvent; the mask removes it.
            int type = event->response_type & 0x7f;
            // With a base of 89, for example, codes 89 and 90 count as changes. Errors, being type
            // 0, match neither.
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
    // The replies reload waited for may have brought in still more events.
    deferQueuedEvents();
    // Reports every current display, changed or not. An output that went away is no longer in the
    // list, so its absence shows in onlineDisplays. The copy lets outputs_ change while changed_
    // runs.
    if (changed_)
        for (const Output& output : std::vector<Output>(outputs_))
            changed_(output.id);
}

// Answers from the last reload without asking the server.
std::vector<DisplayID> X11Displays::onlineDisplays() {
    std::vector<DisplayID> ids;
    for (const Output& output : outputs_)
        ids.push_back(output.id);
    return ids;
}

// Asks the server on each call; 0 stands for an unknown display or a failed request.
std::uint32_t X11Displays::gammaCapacity(DisplayID display) {
    const Output* output = find(display);
    if (!output) return 0;
    auto size = owned(randr()->xcb_randr_get_crtc_gamma_size_reply(
        display_, randr()->xcb_randr_get_crtc_gamma_size(display_, xcb_randr_crtc_t(output->crtc)),
        nullptr));
    deferQueuedEvents();
    return size ? std::uint32_t(size->size) : 0;
}

// Returns at most `capacity` entries: a ramp of 256 read with capacity 1024 gives 256, with
// capacity 100 the first 100. Nothing is resampled.
std::optional<GammaTables> X11Displays::readTables(DisplayID display, std::uint32_t capacity) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    auto gamma = owned(randr()->xcb_randr_get_crtc_gamma_reply(
        display_, randr()->xcb_randr_get_crtc_gamma(display_, xcb_randr_crtc_t(output->crtc)),
        nullptr));
    deferQueuedEvents();
    if (!gamma) return std::nullopt;
    // The three pointers lead into the reply's own memory, so gamma has to outlive the loop.
    const std::uint16_t* red = randr()->xcb_randr_get_crtc_gamma_red(gamma.get());
    const std::uint16_t* green = randr()->xcb_randr_get_crtc_gamma_green(gamma.get());
    const std::uint16_t* blue = randr()->xcb_randr_get_crtc_gamma_blue(gamma.get());
    GammaTables tables;
    std::uint32_t count = std::min(std::uint32_t(gamma->size), capacity);
    for (std::uint32_t i = 0; i < count; ++i) {
        tables.r.push_back(float(red[i]) / 65535.0f);
        tables.g.push_back(float(green[i]) / 65535.0f);
        tables.b.push_back(float(blue[i]) / 65535.0f);
    }
    return tables;
}

// Red sets the length; green and blue are padded with 0 when shorter and cut when longer. The
// tables are sent at the size they have, so the caller has to match gammaCapacity.
void X11Displays::writeTables(DisplayID display, const GammaTables& tables) {
    const Output* output = find(display);
    if (!output || tables.r.empty()) return;
    std::size_t size = tables.r.size();
    // Clamps before scaling, so 1.7 becomes 65535 and does not wrap. 0.5 gives 32767.5, which
    // rounds to 32768. A value from readTables comes back as the same 16-bit number.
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

// Writes a straight ramp to each output. With 256 entries, entry 128 is 128/255, sent as 32896.
// Looping over outputs_ itself works because the two calls inside only park events and never
// reload.
void X11Displays::restoreDefaults() {
    for (const Output& output : outputs_) {
        std::uint32_t size = gammaCapacity(output.id);
        // Besides a failed query, this keeps size - 1 from being zero in the division below.
        if (size < 2) continue;
        GammaTables linear;
        for (std::uint32_t i = 0; i < size; ++i) {
            float value = float(i) / float(size - 1);
            linear.r.push_back(value), linear.g.push_back(value), linear.b.push_back(value);
        }
        writeTables(output.id, linear);
    }
}

// Judges by the start of the connector name: eDP-1 matches, DP-1 does not.
bool X11Displays::isBuiltin(DisplayID display) {
    const Output* output = find(display);
    if (!output) return false;
    for (const char* prefix : {"eDP", "LVDS", "DSI"})
        if (output->outputName.rfind(prefix, 0) == 0) return true;
    return false;
}

// Empty for an unknown display as well as for one without a usable EDID.
std::optional<std::string> X11Displays::uuid(DisplayID display) {
    const Output* output = find(display);
    return output ? output->uuid : std::nullopt;
}

std::optional<std::string> X11Displays::name(DisplayID display) {
    const Output* output = find(display);
    if (!output) return std::nullopt;
    // Prefers the monitor's own name and falls back to the connector's.
    return output->monitorName ? output->monitorName : output->outputName;
}

// Replaces an earlier callback. It is called from handleEvents and after a reconnect.
void X11Displays::onReconfiguration(std::function<void(DisplayID)> changed) {
    changed_ = std::move(changed);
}

std::optional<EDIDIdentity> parseEDID(const std::vector<unsigned char>& edid) {
    static constexpr unsigned char header[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // The length test covers every index used below: the last descriptor starts at 108 and its
    // text ends at byte 125.
    if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin()))
        return std::nullopt;
    char key[64];
    // Manufacturer (three letters packed in five bits each), product code and serial number:
    // the same monitor on any port, across restarts.
    unsigned manufacturer = unsigned(edid[8]) << 8 | edid[9];
    // Product and serial are stored low byte first, unlike the manufacturer.
    unsigned product = unsigned(edid[10]) | unsigned(edid[11]) << 8;
    // The top byte is widened before the shift, as shifting it as an int could reach the sign bit.
    unsigned long serial =
        edid[12] | edid[13] << 8 | edid[14] << 16 | (unsigned long)edid[15] << 24;
    // Letters count from '@', so 1 is A. Bytes 04 43 hold 1, 2, 3, or ABC; with product bytes 34
    // 12 and serial bytes 01 00 00 00 the key is ABC-1234-00000001. The uuid is hashed from this
    // text, so another format would change every uuid.
    std::snprintf(key, sizeof key, "%c%c%c-%04X-%08lX", '@' + ((manufacturer >> 10) & 31),
                  '@' + ((manufacturer >> 5) & 31), '@' + (manufacturer & 31), product, serial);
    EDIDIdentity identity{key, std::nullopt};
    // The base block has four descriptors of 18 bytes. Two leading zero bytes set a text
    // descriptor apart from a timing, and tag 0xFC marks the monitor name. If several hold a name,
    // the last non-empty one wins.
    for (size_t at : {54u, 72u, 90u, 108u}) {
        if (edid[at] || edid[at + 1] || edid[at + 3] != 0xFC) continue;
        // The text field is 13 bytes. A shorter name ends in a newline and is padded with spaces;
        // a full one has no newline, and substr keeps it whole.
        std::string text(edid.begin() + long(at) + 5, edid.begin() + long(at) + 18);
        text = text.substr(0, text.find('\n'));
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (!text.empty()) identity.monitorName = text;
    }
    return identity;
}

// Pads a copy of the message to whole 64-byte blocks and folds each into the five words of h. The
// sums are meant to wrap at 32 bits.
std::array<unsigned char, 20> sha1(const std::string& message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data = message;
    std::uint64_t bits = std::uint64_t(message.size()) * 8;
    data += char(0x80);
    // Leaves room for the 8 length bytes. A message of 33 bytes gets the 0x80 and 22 zeros and
    // fills one block; one of 56 bytes no longer fits and takes two.
    while (data.size() % 64 != 56)
        data += char(0);
    // The length is counted in bits and stored high byte first.
    for (int i = 7; i >= 0; --i)
        data += char((bits >> (i * 8)) & 0xFF);
    // n must lie between 1 and 31, since a shift by 32 is undefined; the calls use 1, 5 and 30.
    auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t chunk = 0; chunk < data.size(); chunk += 64) {
        std::uint32_t w[80];
        // Each byte passes through unsigned char, because a signed char from 0x80 up would spread
        // its sign over the higher bits of the word.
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
    // Takes the words high byte first: byte 5 is h[1] >> 16.
    for (int i = 0; i < 20; ++i)
        digest[size_t(i)] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string nameBasedUUID(const std::string& name) {
    // The program's own namespace, so these never collide with other name-based UUIDs.
    static constexpr std::array<unsigned char, 16> space = {0x6b, 0x2f, 0x1e, 0x3a, 0x5c, 0x47,
                                                            0x4d, 0x1a, 0x9e, 0x21, 0x0f, 0x6c,
                                                            0x73, 0x8d, 0x52, 0x04};
    // The uuids hang on these 16 bytes: changing one would give each monitor a new uuid.
    return nameBasedUUID(space, name);
}

// Hashes the namespace bytes followed by the name and uses the first 16 of the 20 digest bytes.
std::string nameBasedUUID(const std::array<unsigned char, 16>& space, const std::string& name) {
    auto digest = sha1(std::string(reinterpret_cast<const char*>(space.data()), 16) + name);
    // Replaces the high four bits and keeps the rest: 0xAB becomes 0x5B.
    digest[6] = (digest[6] & 0x0F) | 0x50; // version 5
    // Replaces the top two bits: 0xFF becomes 0xBF.
    digest[8] = (digest[8] & 0x3F) | 0x80; // RFC 4122 variant
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", digest[size_t(i)]);
        text += hex;
    }
    return text;
}

} // namespace zelvane
