/*
 * Serves Wayland clients over a private socket, with one server thread doing the libwayland work
 * from the end of construction until the destructor joins it. The calls that change outputs or
 * globals go through `run`, which queues a command, wakes the event loop through an eventfd and
 * waits until the command is done. Protocol handlers run on that same thread and keep score in the
 * `Record` of each output, which the test thread reads as a copy. State that both threads touch is
 * guarded by `mutex_`; bound resources belong to the server thread while it runs and take no lock.
 */
#include "WaylandStandIn.hpp"

#include "wlr-gamma-control-unstable-v1-server-protocol.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

namespace zelvane::testing {

struct WaylandStandIn::Control {
    WaylandStandIn* owner;
    Output* output; // outputs live as long as the stand-in
    ::wl_resource* resource;
};

struct WaylandStandIn::Output {
    OutputSpec spec;
    ::wl_global* global = nullptr;
    bool refusing = false;
    // The one control whose ramps are accepted, or null. A control that this does not point to is
    // inert: its client still has the resource, but its tables are dropped.
    Control* live = nullptr;
    std::vector<::wl_resource*> bound; // the clients' wl_output resources
    Record record;
};

struct WaylandStandIn::ClientWatch {
    wl_listener created; // first, so the listener's address is the watch's
    WaylandStandIn* owner;
};

// The listeners below reach the stand-in's private parts through this.
struct StandInAccess {
    static std::mutex& mutex(WaylandStandIn& s) { return s.mutex_; }
    static int& clients(WaylandStandIn& s) { return s.clients_; }
    using ClientWatch = WaylandStandIn::ClientWatch;
};

namespace {

using Output = WaylandStandIn::Output;
using Control = WaylandStandIn::Control;

void outputRelease(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}
const struct wl_output_interface outputRequests { outputRelease };

void bindOutput(wl_client* client, void* data, uint32_t version, uint32_t id) {
    auto* output = static_cast<Output*>(data);
    wl_resource* resource = wl_resource_create(client, &wl_output_interface, int(version), id);
    wl_resource_set_implementation(resource, &outputRequests, output, [](wl_resource* gone) {
        auto* output = static_cast<Output*>(wl_resource_get_user_data(gone));
        // `changeMode` sends to everything in `bound`, so a resource has to leave it before its
        // memory goes.
        std::erase(output->bound, gone);
    });
    output->bound.push_back(resource);
    const auto& spec = output->spec;
    wl_output_send_geometry(resource, 0, 0, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, spec.make.c_str(),
                            spec.model.c_str(), WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, 1920, 1080, 60000);
    // A client gets just the events its version knows: at version 3 it is sent geometry, mode and
    // `done`, but neither name nor description, which came with version 4.
    if (version >= WL_OUTPUT_NAME_SINCE_VERSION) {
        wl_output_send_name(resource, spec.name.c_str());
        wl_output_send_description(resource, spec.description.c_str());
    }
    if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(resource);
}

// Runs whenever a control's resource is destroyed, by request or because its client disconnected,
// and frees the `Control` made in `getGammaControl`. Refused controls pass through here as well,
// so `controlsGone` can exceed `controlsGranted`.
void controlGone(wl_resource* resource) {
    auto* control = static_cast<Control*>(wl_resource_get_user_data(resource));
    std::lock_guard lock(StandInAccess::mutex(*control->owner));
    // An inert control must not clear the slot: after `refuseControls` and `allowControls`, a
    // newer control may hold it by the time the old one goes.
    if (control->output->live == control) {
        control->output->live = nullptr;
        control->output->record.controlled = false;
    }
    ++control->output->record.controlsGone;
    delete control;
}

void setGamma(wl_client*, wl_resource* resource, int32_t fd) {
    auto* control = static_cast<Control*>(wl_resource_get_user_data(resource));
    Output* output = control->output;
    std::vector<std::uint16_t> table(size_t(output->spec.gammaSize) * 3);
    // Read from the descriptor's current position, as a compositor may: it must be rewound.
    char* data = reinterpret_cast<char*>(table.data());
    // With a `gammaSize` of 256, three ramps make 768 entries, so exactly 1536 bytes are expected.
    size_t left = table.size() * sizeof(std::uint16_t), got = 0;
    while (got < left) {
        ssize_t n = ::read(fd, data + got, left - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    char extra;
    bool tooLong = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    // Checked only after the read and the close, so the descriptor that came with the request is
    // closed for inert controls too.
    if (output->live != control) return; // an inert control
    if (got != left || tooLong) {
        // A protocol error is fatal to the connection: the client is disconnected, and
        // `controlGone` then clears the live control.
        wl_resource_post_error(resource, ZWLR_GAMMA_CONTROL_V1_ERROR_INVALID_GAMMA,
                               "the ramps must be 3 x gamma_size 16-bit entries");
        return;
    }
    std::lock_guard lock(StandInAccess::mutex(*control->owner));
    output->record.tables.push_back(std::move(table));
}

void controlDestroy(wl_client*, wl_resource* resource) {
    auto* control = static_cast<Control*>(wl_resource_get_user_data(resource));
    {
        // The lock has to be dropped before the resource is destroyed, because `controlGone` locks
        // the same mutex, which is not recursive. A request therefore raises both
        // `destroyRequests` and `controlsGone`, a disconnect only the latter.
        std::lock_guard lock(StandInAccess::mutex(*control->owner));
        ++control->output->record.destroyRequests;
    }
    wl_resource_destroy(resource);
}
const struct zwlr_gamma_control_v1_interface controlRequests { setGamma, controlDestroy };

void getGammaControl(wl_client* client, wl_resource* manager, uint32_t id, wl_resource* output) {
    auto* owner = static_cast<WaylandStandIn*>(wl_resource_get_user_data(manager));
    auto* target = static_cast<Output*>(wl_resource_get_user_data(output));
    wl_resource* resource = wl_resource_create(client, &zwlr_gamma_control_v1_interface,
                                               wl_resource_get_version(manager), id);
    auto* control = new Control{owner, target, resource};
    wl_resource_set_implementation(resource, &controlRequests, control, controlGone);
    std::lock_guard lock(StandInAccess::mutex(*owner));
    // Refused while `refuseControls` is in force, while another control is live, or once the
    // output's global has been removed. The client is left with an inert resource, which
    // `controlGone` frees like a granted one.
    if (target->refusing || target->live || !target->global) {
        ++target->record.controlsRefused;
        zwlr_gamma_control_v1_send_failed(resource);
        return;
    }
    target->live = control;
    target->record.controlled = true;
    ++target->record.controlsGranted;
    zwlr_gamma_control_v1_send_gamma_size(resource, target->spec.gammaSize);
}

void managerDestroy(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}
const struct zwlr_gamma_control_manager_v1_interface managerRequests {
    getGammaControl, managerDestroy
};

void bindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
    wl_resource* resource =
        wl_resource_create(client, &zwlr_gamma_control_manager_v1_interface, int(version), id);
    wl_resource_set_implementation(resource, &managerRequests, data, nullptr);
}

void clientDestroyed(wl_listener* listener, void* data) {
    auto* client = static_cast<wl_client*>(data);
    (void)client;
    auto* owner = *reinterpret_cast<WaylandStandIn**>(listener + 1);
    {
        std::lock_guard lock(StandInAccess::mutex(*owner));
        --StandInAccess::clients(*owner);
    }
    wl_list_remove(&listener->link);
    delete[] reinterpret_cast<char*>(listener);
}

void clientCreated(wl_listener* listener, void* data) {
    auto* watch = reinterpret_cast<StandInAccess::ClientWatch*>(listener);
    {
        std::lock_guard lock(StandInAccess::mutex(*watch->owner));
        ++StandInAccess::clients(*watch->owner);
    }
    // A listener followed by its owner, freed when the client goes.
    char* block = new char[sizeof(wl_listener) + sizeof(WaylandStandIn*)];
    auto* destroyed = reinterpret_cast<wl_listener*>(block);
    destroyed->notify = clientDestroyed;
    *reinterpret_cast<WaylandStandIn**>(destroyed + 1) = watch->owner;
    wl_client_add_destroy_listener(static_cast<wl_client*>(data), destroyed);
}

} // namespace

WaylandStandIn::WaylandStandIn(Options options) {
    char pattern[] = "/tmp/zelvane-wayland-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socket_ = (directory_ / "wayland-0").string();

    display_ = wl_display_create();
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 16) != 0 || wl_display_add_socket_fd(display_, listening) != 0)
        throw std::runtime_error("the stand-in compositor cannot listen");

    clientWatch_ = std::make_unique<ClientWatch>(ClientWatch{{}, this});
    clientWatch_->created.notify = clientCreated;
    wl_display_add_client_created_listener(display_, &clientWatch_->created);
    if (options.gammaControl)
        manager_ = wl_global_create(display_, &zwlr_gamma_control_manager_v1_interface, 1, this,
                                    bindManager);

    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_ = wl_event_loop_add_fd(
        wl_display_get_event_loop(display_), wakeFd_, WL_EVENT_READABLE,
        [](int fd, uint32_t, void* data) {
            // Reading resets the counter. Several writes may merge into one wake-up, which is why
            // the whole queue is taken below.
            std::uint64_t count;
            (void)::read(fd, &count, sizeof count);
            auto* self = static_cast<WaylandStandIn*>(data);
            std::vector<std::function<void()>> commands;
            {
                std::lock_guard lock(self->mutex_);
                commands.swap(self->commands_);
            }
            // Run without the lock, as commands such as the one in `addOutput` lock `mutex_`
            // themselves.
            for (auto& command : commands)
                command();
            return 0;
        },
        this);
    // Started last: until here no other thread touches the members, so the setup needs no lock.
    thread_ = std::thread([this] { serve(); });
}

WaylandStandIn::~WaylandStandIn() {
    // A held server thread would not reach the stop command, and `run` would wait forever.
    release();
    // Set on the server thread itself, so `stopping_` needs no lock, and the wake-up ends the
    // blocking dispatch.
    run([this] { stopping_ = true; });
    thread_.join();
    wl_event_source_remove(wake_);
    // Destroying the clients runs `controlGone` and `clientDestroyed`, which use the outputs and
    // the mutex; both are still alive inside the destructor's body.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(wakeFd_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void WaylandStandIn::serve() {
    while (!stopping_) {
        // The dispatch waits without a timeout, so events queued in the last round must go out
        // before it. `run` can return before this flush, so a test has to wait for the client's
        // reaction.
        wl_display_flush_clients(display_);
        wl_event_loop_dispatch(wl_display_get_event_loop(display_), -1);
    }
    wl_display_flush_clients(display_);
}

// Must not be called on the server thread, which would wait for itself, and blocks while the
// server is held. The queued lambda may capture by reference because the caller stays here until
// it has signalled.
void WaylandStandIn::run(std::function<void()> command) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back([&] {
            command();
            // Signalled under the lock: the condition variable is on the waiting caller's stack
            // and must not go away during `notify_all`.
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneSignal.notify_all();
        });
    }
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void WaylandStandIn::addOutput(OutputSpec spec) {
    run([this, spec] {
        auto output = std::make_unique<Output>();
        output->spec = spec;
        output->global = wl_global_create(display_, &wl_output_interface, int(spec.version),
                                          output.get(), bindOutput);
        std::lock_guard lock(mutex_);
        outputs_.push_back(std::move(output));
    });
}

void WaylandStandIn::removeOutput(const std::string& name) {
    run([this, name] {
        for (auto& output : outputs_) {
            if (output->spec.name != name || !output->global) continue;
            // The record stays; bound resources keep working until their clients let go.
            wl_global_destroy(output->global);
            output->global = nullptr;
        }
    });
}

void WaylandStandIn::withdrawGammaControl() {
    run([this] {
        // Managers already bound, and the controls they made, go on working; only the global goes.
        // Withdrawing twice does nothing.
        if (manager_) wl_global_destroy(manager_);
        manager_ = nullptr;
    });
}

void WaylandStandIn::offerGammaControl() {
    run([this] {
        if (!manager_)
            manager_ = wl_global_create(display_, &zwlr_gamma_control_manager_v1_interface, 1, this,
                                        bindManager);
    });
}

void WaylandStandIn::changeMode(const std::string& name) {
    run([this, name] {
        for (auto& output : outputs_) {
            if (output->spec.name != name) continue;
            for (wl_resource* resource : output->bound) {
                wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, 1280, 720, 60000);
                if (wl_resource_get_version(resource) >= WL_OUTPUT_DONE_SINCE_VERSION)
                    wl_output_send_done(resource);
            }
        }
    });
}

void WaylandStandIn::refuseControls(const std::string& name) {
    run([this, name] {
        for (auto& output : outputs_) {
            if (output->spec.name != name) continue;
            std::lock_guard lock(mutex_);
            output->refusing = true;
            if (Control* live = output->live) {
                // The control turns inert at once, so tables sent before the client sees `failed`
                // are dropped. `controlsRefused` counts only new requests and stays as it is.
                output->live = nullptr;
                output->record.controlled = false;
                zwlr_gamma_control_v1_send_failed(live->resource);
            }
        }
    });
}

void WaylandStandIn::allowControls(const std::string& name) {
    run([this, name] {
        std::lock_guard lock(mutex_);
        // A control that was sent `failed` stays inert; the client has to ask for a new one.
        for (auto& output : outputs_)
            if (output->spec.name == name) output->refusing = false;
    });
}

void WaylandStandIn::hold() {
    {
        std::lock_guard lock(mutex_);
        held_ = true;
        commands_.push_back([this] {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            // Waiting releases `mutex_`, so `record` and `clients` still answer while the server
            // thread is parked here.
            changed_.wait(lock, [this] { return !held_; });
            holding_ = false;
        });
    }
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; }); // nothing is handled from here on
}

void WaylandStandIn::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

WaylandStandIn::Record WaylandStandIn::record(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& output : outputs_)
        if (output->spec.name == name) return output->record;
    return {};
}

int WaylandStandIn::clients() {
    std::lock_guard lock(mutex_);
    return clients_;
}

bool WaylandStandIn::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tried before the clock, so it is asked at least once, even with a timeout
    // of 0, and again after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace zelvane::testing
