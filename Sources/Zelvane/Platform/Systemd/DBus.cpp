/*
 * Carries D-Bus traffic over sd-bus on the program's own event loop: calls, signal subscriptions,
 * bus names and exported objects. A connection's driver runs sd_bus_process from the loop, which
 * hands replies, signals and incoming calls to heap-allocated callbacks that are the userdata of
 * their slots. The handle a caller gets owns the slot, so dropping it ends the work and frees the
 * callback. Values pass through Message, whose steps run only while ok() holds and record their
 * own failure, so a chain of reads or appends needs one check at its end. A call that cannot be
 * sent still reaches its callback, as an error posted through the loop.
 */
#include "DBus.hpp"

#include "EventLoop.hpp"
#include "Log.hpp"

#include <cmath>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <utility>

namespace zelvane::DBus {

namespace {

// Rounds to the nearest microsecond: 0.25 gives 250000. Zero and negative times both give 0, which
// sd-bus takes as its default call timeout, not as no waiting.
std::uint64_t microseconds(double seconds) {
    return std::uint64_t(std::llround(std::max(0.0, seconds) * 1e6));
}

// Both fields are null in an error that is not set, and a string cannot be built from null, so
// they become empty.
Error errorOf(const sd_bus_error* error) {
    return {error->name ? error->name : "", error->message ? error->message : ""};
}

// An errno of sd-bus's as an error, named as sd-bus names it ("System.Error.ENOTCONN").
Error errorOf(int negativeErrno) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&error, negativeErrno);
    // Copied before the free below, which may release the strings the error points to.
    Error result = errorOf(&error);
    sd_bus_error_free(&error);
    return result;
}

// sd-bus takes null as a header field left out, while an empty string would be refused as an
// invalid name. The pointer borrows from `text`, which must outlive its use.
const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

// A slot's end is the handle's: unref'd, sd-bus forgets the call, match or object. sd-bus holds
// a slot whose callback is running until it returns, so the callback is freed with the slot
// (its destroy callback), never while it runs.
class SlotHandle : public Scheduled {
  public:
    explicit SlotHandle(sd_bus_slot* slot) : slot_(slot) {}
    ~SlotHandle() override { cancel(); }
    // The unref returns null, so a second cancel, or the destructor after a cancel, does nothing.
    void cancel() override { slot_ = sd_bus_slot_unref(slot_); }

  private:
    sd_bus_slot* slot_;
};

// `callback` is the slot's userdata.
template <class Callback> Handle keep(sd_bus_slot* slot, Callback* /*callback*/) {
    // Takes over the caller's reference to the slot. Until this line nothing frees the callback,
    // which is why callers delete it themselves when sd-bus refuses the request. The second
    // parameter only tells the template which type to delete.
    sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<Callback*>(data); });
    return std::make_unique<SlotHandle>(slot);
}

using Done = std::function<void(Message&)>;

int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Message received(message);
    (*static_cast<Done*>(userdata))(received);
    // Zero lets sd-bus offer the message to further matches; a positive value would end its
    // handling here and starve other subscriptions to the same signal.
    return 0;
}

// A failed AddMatch would otherwise close the whole connection.
int onMatchInstalled(sd_bus_message* reply, void*, sd_bus_error*) {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
        Log::say(std::string("D-Bus: the bus refused a subscription: ") +
                 (error->message ? error->message : ""));
    return 0;
}

std::string quotedMatch(const std::string& value) {
    // In a match rule an apostrophe is written as '\'' (close, escaped, reopen).
    std::string quoted = "'";
    // For example, it's becomes 'it'\''s'.
    for (char c : value)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string matchRule(const Match& match) {
    std::string rule = "type='signal'";
    // An empty field is left out and so matches anything: interface a.b and member C alone give
    // type='signal',interface='a.b',member='C'.
    auto add = [&rule](const char* key, const std::string& value) {
        if (!value.empty()) rule += std::string(",") + key + "=" + quotedMatch(value);
    };
    add("sender", match.sender);
    add("path", match.path);
    add("interface", match.interface);
    add("member", match.member);
    add("arg0", match.arg0);
    return rule;
}

// The owner watch's two sources, a signal and a reply, tell one story: each says only what
// differs from the last it told.
struct OwnerState {
    std::function<void(const std::string&)> changed;
    // Absent until the first report, so that one always goes through, even when it says that
    // nobody owns the name (an empty string).
    std::optional<std::string> told;

    void tell(const std::string& owner) {
        if (told == owner) return;
        // Recorded before the call, so that a report made from inside `changed` is compared with
        // this one.
        told = owner;
        changed(owner);
    }
};

// Held for the handle's life; given back when it goes (the request cancelled if still out).
class NameHandle : public Scheduled {
  public:
    // Takes a reference of its own to the bus, so the pointer stays valid for cancel() and the
    // destructor even when the connection object goes first.
    NameHandle(sd_bus* bus, std::string name, Handle request)
        : bus_(sd_bus_ref(bus)), name_(std::move(name)), request_(std::move(request)) {}
    ~NameHandle() override {
        cancel();
        sd_bus_unref(bus_);
    }
    void cancel() override {
        // The request's handle doubles as the mark that the name is still to be given back, so the
        // release is sent once however often this runs.
        if (!request_) return;
        // Dropped first, so that a late answer no longer reaches the callback. The release follows
        // the request on the same connection, so it also undoes one the bus has not answered yet.
        // Nobody waits for its reply.
        request_.reset();
        sd_bus_release_name_async(bus_, nullptr, name_.c_str(), nullptr, nullptr);
    }

  private:
    sd_bus* bus_;
    std::string name_;
    Handle request_;
};

// An exported interface and the vtable sd-bus reads it from; freed with its slot.
struct Exported {
    // The table below holds pointers into this interface's member names and signatures, so its
    // maps must not change once it is exported.
    Interface interface;
    std::vector<sd_bus_vtable> vtable;
};

} // namespace

// Booleans count as numbers too: true gives 1. Text, lists and the empty state give nothing. A
// 64-bit integer beyond 2^53 may lose its last digits in the double.
std::optional<double> number(const Variant& value) {
    return std::visit(
        [](const auto& held) -> std::optional<double> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_arithmetic_v<T>)
                return double(held);
            else
                return std::nullopt;
        },
        value);
}

// Message

Message::Message(sd_bus_message* message) : message_(sd_bus_message_ref(message)) {}

// Stands for a failure that never became a message: reading from it or appending to it fails at
// once, and error() gives back what it was made with.
Message::Message(Error error) : failure_(std::move(error)), ok_(false) {}

// The source is left with null, which its destructor's unref accepts, so the reference is released
// once.
Message::Message(Message&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)), failure_(std::move(other.failure_)),
      ok_(other.ok_) {}

Message& Message::operator=(Message&& other) noexcept {
    // Without this check a self-move would release the reference and then go on holding the
    // pointer.
    if (this != &other) {
        sd_bus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
        failure_ = std::move(other.failure_);
        ok_ = other.ok_;
    }
    return *this;
}

Message::~Message() {
    sd_bus_message_unref(message_);
}

std::optional<Error> Message::error() const {
    // A failure of our own comes before an error reply. A read or append that went wrong is
    // neither and shows only in ok(), which is why callers add a fallback with value_or.
    if (failure_) return failure_;
    if (const sd_bus_error* error = message_ ? sd_bus_message_get_error(message_) : nullptr)
        return errorOf(error);
    return std::nullopt;
}

namespace {

// sd-bus gives null for a header field the message does not carry.
std::string text(const char* value) {
    return value ? value : "";
}

} // namespace

std::string Message::member() const {
    return message_ ? text(sd_bus_message_get_member(message_)) : "";
}

std::string Message::path() const {
    return message_ ? text(sd_bus_message_get_path(message_)) : "";
}

std::string Message::interface() const {
    return message_ ? text(sd_bus_message_get_interface(message_)) : "";
}

std::string Message::sender() const {
    return message_ ? text(sd_bus_message_get_sender(message_)) : "";
}

// sd-bus returns 0 when nothing is left to read, so a missing value fails here just as one of the
// wrong type does.
bool Message::readBasic(char type, void* value) {
    return ok_ = ok() && sd_bus_message_read_basic(message_, type, value) > 0;
}

// `contents` is the signature inside the container and has to match the message: a structure of
// two integers and a byte array is entered with type r and iiay.
bool Message::enter(char type, const std::string& contents) {
    return ok_ = ok() && sd_bus_message_enter_container(message_, type, contents.c_str()) > 0;
}

// sd-bus refuses to leave a container that still has unread values, so everything inside must have
// been read or skipped first.
bool Message::leave() {
    return ok_ = ok() && sd_bus_message_exit_container(message_) > 0;
}

// Asks about the container being read, not the whole message. A failure counts as nothing more, so
// loops over this end instead of spinning.
bool Message::more() {
    return ok() && sd_bus_message_at_end(message_, false) == 0;
}

// Gives the signature inside the next variant without moving the read position, because enter()
// must be told it exactly. Anything but a variant there marks the message as failed.
std::string Message::held() {
    char type = 0;
    const char* contents = nullptr;
    if (!ok() || sd_bus_message_peek_type(message_, &type, &contents) <= 0 || type != 'v') {
        ok_ = false;
        return "";
    }
    return text(contents);
}

bool Message::skip() {
    // Without a type list sd-bus passes over the next single value, whatever it is.
    return ok_ = ok() && sd_bus_message_skip(message_, nullptr) >= 0;
}

bool Message::readValue(bool& value) {
    // sd-bus stores a boolean through a pointer to int; a pointer to bool would be written past
    // its end.
    int held = 0;
    if (!readBasic('b', &held)) return false;
    value = held != 0;
    return true;
}

bool Message::readValue(std::string& value) {
    const char* held = nullptr;
    if (!readBasic('s', &held)) return false;
    // The pointer leads into the message's own memory, so the text is copied to outlive it.
    value = held;
    return true;
}

bool Message::readValue(ObjectPath& value) {
    const char* held = nullptr;
    if (!readBasic('o', &held)) return false;
    value.path = held;
    return true;
}

bool Message::readValue(std::vector<std::uint8_t>& bytes) {
    const void* data = nullptr;
    std::size_t size = 0;
    // The bytes come as one block that still belongs to the message; the copy below replaces what
    // the vector held.
    if (!(ok_ = ok() && sd_bus_message_read_array(message_, 'y', &data, &size) > 0)) return false;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes.assign(begin, begin + size);
    return true;
}

namespace {

// Reads the variant's content as T when T is its type.
template <class T> bool readAs(Message& message, const std::string& type, Variant& value) {
    // False means only that the type is another one, so the next can be tried. A matching type
    // gives true even when the read then fails: ok() tells that, and `value` stays as it was.
    if (type != Signature<T>::text()) return false;
    T held{};
    if (message.read(held)) value = std::move(held);
    return true;
}

} // namespace

bool Message::readValue(Variant& value) {
    std::string held = this->held();
    if (!enter('v', held)) return false;
    // Cleared first, so that a skipped type leaves the empty state and not an old value. The read
    // still succeeds then, which sets an unknown type apart from a broken message.
    value = std::monostate();
    if (held == "v")
        readValue(value); // wrapped twice, as the desktop portal does
    else if (!readHeld(held, value))
        skip(); // a type the program does not read
    return leave();
}

bool Message::readHeld(const std::string& type, Variant& value) {
    // The chain stops at the first type whose signature matches. A type added to Variant has to be
    // added here too, or readValue() skips it and readAll() gives up on it.
    return readAs<std::string>(*this, type, value) || readAs<bool>(*this, type, value) ||
           readAs<std::int32_t>(*this, type, value) || readAs<std::uint32_t>(*this, type, value) ||
           readAs<double>(*this, type, value) || readAs<std::int64_t>(*this, type, value) ||
           readAs<std::vector<std::string>>(*this, type, value) ||
           readAs<std::vector<std::vector<std::string>>>(*this, type, value) ||
           readAs<std::vector<IconPixmap>>(*this, type, value);
}

// All or nothing: one value of a type that readHeld() does not know makes the whole result absent.
// A message without arguments gives an empty list.
std::optional<std::vector<Variant>> Message::readAll() {
    std::vector<Variant> values;
    while (more()) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message_, &type, &contents) <= 0) return std::nullopt;
        // Peeking splits a container into its type and its contents, and the full signature is put
        // together again: a with s gives as, r with ii gives (ii). Variants and dictionary entries
        // get an empty one, which is refused below.
        std::string signature = type == 'a'                  ? "a" + text(contents)
                                : type == 'r'                ? "(" + text(contents) + ")"
                                : type == 'e' || type == 'v' ? std::string()
                                                             : std::string(1, type);
        Variant value;
        if (signature.empty() || !readHeld(signature, value) || !ok_) return std::nullopt;
        values.push_back(std::move(value));
    }
    // more() is also false for a message that had failed before this call, which must not pass for
    // one without arguments.
    if (!ok()) return std::nullopt;
    return values;
}

std::string Message::signature() const {
    return message_ ? text(sd_bus_message_get_signature(message_, true)) : "";
}

bool Message::readValue(IconPixmap& value) {
    // The steps run from left to right in the order of the wire, and the first failure stops the
    // rest.
    return enter('r', "iiay") && read(value.width, value.height, value.bytes) && leave();
}

// Reads one item and, by calling itself, the tree below it. Children come as an array of variants,
// each holding the same structure again.
bool Message::readValue(MenuLayout& value) {
    // A reused value would otherwise keep its old children in front of the new ones.
    value.children.clear();
    if (!enter('r', "ia{sv}av") || !read(value.id, value.properties) || !enter('a', "v"))
        return false;
    const std::string layout = Signature<MenuLayout>::text();
    while (more()) {
        // The signature decides before entering, so a variant holding something else is stepped
        // over without failing the whole menu.
        std::string held = this->held();
        if (!enter('v', held)) return false;
        if (held == layout) {
            MenuLayout child;
            if (!readValue(child)) return false;
            value.children.push_back(std::move(child));
        } else {
            skip(); // not an item: nothing to show
        }
        if (!leave()) return false;
    }
    // First out of the array of children, then out of the item's structure.
    return leave() && leave();
}

void Message::appendBasic(char type, const void* value) {
    // Once one append has failed the later ones do nothing, so writers need not check between
    // steps; the failure shows in ok() before the message is sent.
    ok_ = ok() && sd_bus_message_append_basic(message_, type, value) >= 0;
}

void Message::open(char type, const std::string& contents) {
    // Each open needs its own close(), innermost first.
    ok_ = ok() && sd_bus_message_open_container(message_, type, contents.c_str()) >= 0;
}

void Message::close() {
    ok_ = ok() && sd_bus_message_close_container(message_) >= 0;
}

void Message::appendValue(bool value) {
    // As in reading, sd-bus takes a boolean through a pointer to int.
    int held = value;
    appendBasic('b', &held);
}

void Message::appendValue(const Variant& value) {
    std::visit(
        [this](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                ok_ = false; // nothing to say what type it is
            } else {
                open('v', Signature<T>::text());
                appendValue(held);
                close();
            }
        },
        value);
}

void Message::appendValue(const IconPixmap& value) {
    open('r', "iiay");
    append(value.width, value.height, value.bytes);
    close();
}

void Message::appendValue(const MenuLayout& value) {
    open('r', "ia{sv}av");
    append(value.id, value.properties);
    open('a', "v");
    // A D-Bus signature cannot refer to itself, so nesting of any depth is possible only by
    // wrapping each child in a variant that carries its own signature.
    for (const MenuLayout& child : value.children) {
        open('v', Signature<MenuLayout>::text());
        appendValue(child);
        close();
    }
    close();
    close();
}

void Message::appendValue(const std::vector<std::uint8_t>& bytes) {
    ok_ = ok() && sd_bus_message_append_array(message_, 'y', bytes.data(), bytes.size()) >= 0;
}

// Interface

Interface& Interface::method(std::string name, std::string arguments, std::string results,
                             Method answer) {
    // Adding a name again replaces the earlier entry. exportObject() takes the interface by value,
    // so members have to be added before it is handed over.
    Member& member = methods_[std::move(name)];
    member.signature = std::move(arguments);
    member.results = std::move(results);
    member.answer = std::move(answer);
    return *this;
}

Interface& Interface::signal(std::string name, std::string signature) {
    signals_[std::move(name)].signature = std::move(signature);
    return *this;
}

std::optional<Error> Interface::answer(Message& call, Message& reply) const {
    auto found = methods_.find(call.member());
    if (found == methods_.end()) return Error{SD_BUS_ERROR_UNKNOWN_METHOD, call.member()};
    return found->second.answer(call, reply);
}

// False says only that there is no such property. A value that could not be written shows in
// value.ok(), which the caller checks separately.
bool Interface::get(std::string_view property, Message& value) const {
    auto found = properties_.find(property);
    if (found == properties_.end()) return false;
    found->second.get(value);
    return true;
}

// Connection

Connection::Connection(EventLoop& loop, Bus bus) : loop_(loop) {
    // A failed open does not throw: its result goes to attach(), which logs it and leaves the
    // connection without a bus.
    if (bus == Bus::session)
        attach(sd_bus_open_user(&bus_), "the session bus");
    else
        attach(sd_bus_open_system(&bus_), "the system bus");
}

Connection::Connection(EventLoop& loop, const std::string& address) : loop_(loop) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    // Makes sd-bus greet the bus and get a unique name. Without it the other end would be treated
    // as a direct peer. It has to be set before the start.
    if (r >= 0) r = sd_bus_set_bus_client(bus_, true);
    if (r >= 0) r = sd_bus_start(bus_);
    attach(r, "the bus");
}

// The connection on the event loop as sd_bus_attach_event puts it there, but for the work
// that waits in the connection, run from a deferred source, and its calls' timeouts, on the
// loop's own timers: sd-bus asks for both through a timer at an instant of the monotonic clock,
// which a preloaded library that fakes the wall clock (libfaketime, as the tests use it) moves
// by its offset, so that a reply read while waiting for another would wait for months.
struct Connection::Driver {
    Driver(EventLoop& loop, sd_bus* bus) : loop(loop), bus(bus) {}
    ~Driver() {
        // Disabled as well as released, because sd-event may hold a reference of its own while it
        // dispatches, and the source must not call into a driver that has gone.
        io = sd_event_source_disable_unref(io);
        work = sd_event_source_disable_unref(work);
    }

    int attach() {
        int r = sd_event_add_io(loop.native(), &io, sd_bus_get_fd(bus), EPOLLIN, onIo, this);
        if (r >= 0) r = sd_event_source_set_prepare(io, onPrepare);
        if (r >= 0) r = sd_event_add_defer(loop.native(), &work, onWork, this);
        // A deferred source is created ready to fire once; it stays off until onPrepare() finds
        // work waiting.
        if (r >= 0) r = sd_event_source_set_enabled(work, SD_EVENT_OFF);
        return r;
    }

    // Everything that waits, dispatched; a connection that has ended is watched no more.
    void process() {
        int r;
        // One call handles at most one message, so it is repeated until sd-bus reports 0, nothing
        // left to do. A negative result means that the connection is over.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            Log::debug("D-Bus: the connection ended: " + errorOf(r).message);
            // A closed descriptor would otherwise stay ready and wake the loop without end.
            sd_event_source_set_enabled(io, SD_EVENT_OFF);
        }
    }

    static int onIo(sd_event_source*, int, std::uint32_t, void* userdata) {
        static_cast<Driver*>(userdata)->process();
        return 0;
    }
    static int onWork(sd_event_source*, void* userdata) {
        static_cast<Driver*>(userdata)->process();
        return 0;
    }
    // Before each wait of the loop: what the connection waits for, and until when.
    static int onPrepare(sd_event_source*, void* userdata) {
        auto* self = static_cast<Driver*>(userdata);
        int events = sd_bus_get_events(self->bus);
        if (events < 0) {
            sd_event_source_set_enabled(self->io, SD_EVENT_OFF);
            return 0;
        }
        // Refreshed before each wait, because sd-bus asks for writability only while output is
        // queued; asking for it all the time would keep the loop awake.
        sd_event_source_set_io_events(self->io, std::uint32_t(events));
        std::uint64_t until = UINT64_MAX; // an instant of CLOCK_MONOTONIC; 0 for now
        if (sd_bus_get_timeout(self->bus, &until) <= 0) until = UINT64_MAX;
        if (until == 0) {
            // Messages already taken off the socket do not make it readable again, so without this
            // the loop would sleep on them. It fires once, and the next prepare decides afresh.
            sd_event_source_set_enabled(self->work, SD_EVENT_ONESHOT);
            return 0;
        }
        // This runs before every wait, so the timer is made anew only when the instant has
        // changed.
        if (until != self->timeoutAt) {
            self->timeoutAt = until;
            self->timeout.reset();
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // Turns the instant into a delay: 5250000 microseconds with the clock at 5.0 seconds
            // leaves 0.25. An instant already past gives a negative number, raised to 0 below.
            double left = double(until) / 1e6 - (double(now.tv_sec) + double(now.tv_nsec) / 1e9);
            if (until != UINT64_MAX)
                self->timeout = self->loop.after(std::max(0.0, left), [self] {
                    // Forgotten, so that the next prepare sets a timer again even if sd-bus still
                    // names the same instant.
                    self->timeoutAt = UINT64_MAX;
                    self->process();
                });
        }
        return 0;
    }

    EventLoop& loop;
    sd_bus* bus;
    sd_event_source* io = nullptr;
    sd_event_source* work = nullptr;
    Handle timeout;
    // The instant the timer is set for, or the largest value when none is.
    std::uint64_t timeoutAt = UINT64_MAX;
};

// `opened` carries the result of opening and then that of joining the loop, so a failure of either
// ends in the same clean-up.
void Connection::attach(int opened, const char* what) {
    if (opened >= 0) {
        driver_ = std::make_unique<Driver>(loop_, bus_);
        opened = driver_->attach();
    }
    if (opened >= 0) return;
    Log::debug(std::string("D-Bus: no connection to ") + what + ": " + errorOf(opened).message);
    driver_.reset();
    // Null from here on, which the other methods take as not connected.
    bus_ = sd_bus_flush_close_unref(bus_);
}

Connection::~Connection() {
    driver_.reset(); // the watch goes before the descriptor is closed
    // Flushing first gives messages still queued a chance to go out before the connection closes.
    sd_bus_flush_close_unref(bus_);
}

bool Connection::connected() const {
    // Already true while the connection is still being set up, before the bus has answered the
    // greeting.
    return bus_ && sd_bus_is_open(bus_) > 0;
}

std::string Connection::uniqueName() const {
    const char* name = nullptr;
    // May wait for the greeting to finish, since the bus assigns the name in its answer to it.
    return bus_ && sd_bus_get_unique_name(bus_, &name) >= 0 ? name : "";
}

Message Connection::method(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& member) const {
    sd_bus_message* message = nullptr;
    int r = bus_ ? sd_bus_message_new_method_call(bus_, &message, orNull(destination), path.c_str(),
                                                  orNull(interface), member.c_str())
                 : -ENOTCONN;
    // The caller gets a message in any case and can append to it without checking; call(), send()
    // and callAndWait() then report the error it carries.
    if (r < 0) return Message(errorOf(r));
    Message made(message);
    // The wrapper holds a reference of its own, so the one from creation is given back here.
    sd_bus_message_unref(message);
    return made;
}

Message Connection::signal(const std::string& path, const std::string& interface,
                           const std::string& member) const {
    sd_bus_message* message = nullptr;
    int r = bus_ ? sd_bus_message_new_signal(bus_, &message, path.c_str(), interface.c_str(),
                                             member.c_str())
                 : -ENOTCONN;
    if (r < 0) return Message(errorOf(r));
    Message made(message);
    sd_bus_message_unref(message);
    return made;
}

Handle Connection::failed(Error error, Done done) {
    // Posted and not called directly, so that the callback does not run before the caller has its
    // handle; dropping that handle cancels it like any other call.
    return loop_.post([error = std::move(error), done = std::move(done)] {
        Message reply(error);
        done(reply);
    });
}

Handle Connection::call(Message call, Done done, double timeout) {
    // A failed append leaves no error of its own, so it is reported as an invalid argument.
    // Without a bus, method() has already made a failed message, so this covers that case too.
    if (!call.ok()) return failed(call.error().value_or(errorOf(-EINVAL)), std::move(done));
    if (Log::debugging())
        Log::debug("D-Bus: " + text(sd_bus_message_get_destination(call.native())) + " " +
                   call.path() + " " + call.interface() + "." + call.member());
    auto* callback = new Done(std::move(done));
    sd_bus_slot* slot = nullptr;
    int r =
        sd_bus_call_async(bus_, &slot, call.native(), onMessage, callback, microseconds(timeout));
    if (r < 0) {
        // No slot took the callback over, so it is moved out, its holder freed, and the error
        // delivered through it later.
        Done unsent = std::move(*callback);
        delete callback;
        return failed(errorOf(r), std::move(unsent));
    }
    return keep(slot, callback);
}

std::optional<Error> Connection::send(Message message) {
    if (!message.ok()) return message.error().value_or(errorOf(-EINVAL));
    std::uint8_t type = 0;
    sd_bus_message_get_type(message.native(), &type);
    // Tells the receiver that no answer is wanted. Only method calls carry this flag, hence the
    // check of the type.
    if (type == SD_BUS_MESSAGE_METHOD_CALL) sd_bus_message_set_expect_reply(message.native(), 0);
    if (int r = sd_bus_send(bus_, message.native(), nullptr); r < 0) return errorOf(r);
    return std::nullopt;
}

Message Connection::callAndWait(Message call, double timeout) {
    if (!call.ok()) return Message(call.error().value_or(errorOf(-EINVAL)));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks the calling thread until the answer or the timeout. Other messages that arrive
    // meanwhile are queued by sd-bus and handled afterwards from the loop.
    int r = sd_bus_call(bus_, call.native(), microseconds(timeout), &error, &reply);
    // An error reply from the other side also gives a negative result, with `error` filled in; its
    // text is copied here before it is freed.
    Message result = r >= 0 ? Message(reply) : Message(errorOf(&error));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

Handle Connection::subscribe(const Match& match, Done received) {
    // An empty set of handles and not null, so that an owner can cancel or drop it like any other.
    if (!bus_) return std::make_unique<Handles>();
    std::string rule = matchRule(match);
    Log::debug("D-Bus: listening for " + rule);
    auto* callback = new Done(std::move(received));
    sd_bus_slot* slot = nullptr;
    if (int r = sd_bus_add_match_async(bus_, &slot, rule.c_str(), onMessage, onMatchInstalled,
                                       callback);
        r < 0) {
        delete callback;
        Log::say("D-Bus: cannot listen for " + rule + ": " + errorOf(r).message);
        return std::make_unique<Handles>();
    }
    return keep(slot, callback);
}

Handle Connection::subscribeOwner(const Match& match, Done received) {
    // Shared by the two callbacks: the owner watch writes it and the signal filter reads it. It
    // stays empty until the first answer, and signals before that are dropped.
    auto owner = std::make_shared<std::string>();
    std::vector<Handle> handles;
    handles.push_back(subscribe(match, [owner, received = std::move(received)](Message& signal) {
        // Signals carry the sender's unique name, not the well-known one. With the name owned by
        // :1.7, a signal from :1.9 is dropped.
        if (!owner->empty() && signal.sender() == *owner) received(signal);
    }));
    handles.push_back(watchOwner(match.sender, [owner](const std::string& now) { *owner = now; }));
    return std::make_unique<Handles>(std::move(handles));
}

Handle Connection::watchOwner(const std::string& name,
                              std::function<void(const std::string&)> changed) {
    auto state = std::make_shared<OwnerState>();
    state->changed = std::move(changed);
    std::vector<Handle> handles;
    // Subscribed first: a change after the answer below comes after it on the wire.
    handles.push_back(subscribe({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameOwnerChanged", name},
                                [state](Message& signal) {
                                    std::string name, before, after;
                                    // The signal gives the name, its old owner and its new one;
                                    // the last is empty when the name was given up.
                                    if (signal.read(name, before, after)) state->tell(after);
                                }));
    // Without a bus this is a failed message, and the reply below then reports nobody.
    Message ask = method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner");
    ask.append(name);
    handles.push_back(call(std::move(ask), [state](Message& reply) {
        std::string owner;
        if (!reply.error()) reply.read(owner);
        state->tell(owner); // NameHasNoOwner: nobody
    }));
    return std::make_unique<Handles>(std::move(handles));
}

Handle Connection::own(const std::string& name, std::function<void(std::optional<Error>)> done) {
    if (!bus_) {
        Error error = errorOf(-ENOTCONN);
        // Takes the usual path for failures, so `done` hears of it from the loop, after this call
        // has returned.
        return failed(error, [done = std::move(done)](Message& reply) {
            if (done) done(reply.error());
        });
    }
    auto* callback = new Done([done = std::move(done), name](Message& reply) {
        std::optional<Error> error = reply.error();
        std::uint32_t answer = 0;
        // 1: now ours; 4: ours already. Anything else: another holds it.
        if (!error && (!reply.read(answer) || (answer != 1 && answer != 4)))
            error = Error{"org.freedesktop.DBus.Error.NameTaken", name + " is owned by another"};
        if (error) Log::debug("D-Bus: " + name + " not ours: " + error->message);
        if (done) done(error);
    });
    sd_bus_slot* slot = nullptr;
    // Flags of 0 neither take the name from its owner nor queue for it, so a name already held is
    // refused at once.
    if (int r = sd_bus_request_name_async(bus_, &slot, name.c_str(), 0, onMessage, callback);
        r < 0) {
        Done unsent = std::move(*callback);
        delete callback;
        return failed(errorOf(r), std::move(unsent));
    }
    return std::make_unique<NameHandle>(bus_, name, keep(slot, callback));
}

namespace {

// Answers a method call with what `answer` appends, or with the error it returns.
template <class Answer>
int reply(sd_bus_message* message, const Answer& answer, sd_bus_error* error) {
    sd_bus_message* made = nullptr;
    if (int r = sd_bus_message_new_method_return(message, &made); r < 0) return r;
    Message call(message), reply(made);
    sd_bus_message_unref(made);
    // A set error comes back as a negative number, and sd-bus then sends it as the error reply;
    // the half-written answer is dropped.
    if (std::optional<Error> refused = answer(call, reply))
        return sd_bus_error_set(error, refused->name.c_str(), refused->message.c_str());
    if (!reply.ok())
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the answer could not be written");
    // The method has run for its effect, but its caller asked for no answer. A positive result
    // marks the call as handled.
    if (!sd_bus_message_get_expect_reply(message)) return 1;
    int r = sd_bus_send(nullptr, reply.native(), nullptr);
    return r < 0 ? r : 1;
}

int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    // sd-bus has compared the arguments with the declared signature before this runs, so a method
    // sees only calls of the shape it was added with.
    const Interface& interface = static_cast<Exported*>(userdata)->interface;
    return reply(
        message, [&interface](Message& call, Message& out) { return interface.answer(call, out); },
        error);
}

int onProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
               void* userdata, sd_bus_error* error) {
    const Interface& interface = static_cast<Exported*>(userdata)->interface;
    // sd-bus has already opened the variant with the property's signature and closes it
    // afterwards, so only the bare value is appended.
    Message value(reply);
    if (!interface.get(property, value))
        return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, property);
    return value.ok()
               ? 1
               : sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the value could not be written");
}

// A call to an object answered by hand; 0 (not ours) for anything but a method call.
int onHandled(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    // The two nulls accept any interface and member; the handler tells them apart by reading the
    // call.
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    return reply(message, *static_cast<Interface::Method*>(userdata), error);
}

} // namespace

Handle Connection::exportHandler(const std::string& path, Interface::Method answer) {
    auto* callback = new Interface::Method(std::move(answer));
    sd_bus_slot* slot = nullptr;
    int r = bus_ ? sd_bus_add_object(bus_, &slot, path.c_str(), onHandled, callback) : -ENOTCONN;
    if (r < 0) {
        // Silent without a bus, since the failure to connect was logged when the connection was
        // made.
        if (bus_) Log::say("D-Bus: cannot serve " + path + ": " + errorOf(r).message);
        delete callback;
        return std::make_unique<Handles>();
    }
    return keep(slot, callback);
}

Handle Connection::exportObject(const std::string& path, Interface interface) {
    // On the heap because sd-bus reads the table in place and passes this pointer to onMethod()
    // and onProperty(); both must last as long as the slot.
    auto* exported = new Exported{std::move(interface), {}};
    std::vector<sd_bus_vtable>& table = exported->vtable;
    // The names and signatures stay where the interface's maps hold them, as long as the table.
    table.push_back(SD_BUS_VTABLE_START(0));
    // Without the unprivileged flag sd-bus refuses calls from other users on the system bus.
    for (const auto& [name, member] : exported->interface.methods_)
        table.push_back(SD_BUS_METHOD(name.c_str(), member.signature.c_str(),
                                      member.results.c_str(), onMethod,
                                      SD_BUS_VTABLE_UNPRIVILEGED));
    // Without a setter these can only be read. The flag promises that changes are announced with
    // their new value, which propertiesChanged() does.
    for (const auto& [name, member] : exported->interface.properties_)
        table.push_back(SD_BUS_PROPERTY(name.c_str(), member.signature.c_str(), onProperty, 0,
                                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
    for (const auto& [name, member] : exported->interface.signals_)
        table.push_back(SD_BUS_SIGNAL(name.c_str(), member.signature.c_str(), 0));
    // sd-bus walks the table up to this entry. Two methods, one property and one signal make six
    // entries with the start and the end.
    table.push_back(SD_BUS_VTABLE_END);
    sd_bus_slot* slot = nullptr;
    int r =
        bus_ ? sd_bus_add_object_vtable(bus_, &slot, path.c_str(),
                                        exported->interface.name().c_str(), table.data(), exported)
             : -ENOTCONN;
    if (r < 0) {
        if (bus_)
            Log::say("D-Bus: cannot serve " + exported->interface.name() + " at " + path + ": " +
                     errorOf(r).message);
        delete exported;
        return std::make_unique<Handles>();
    }
    return keep(slot, exported);
}

std::optional<Error> Connection::propertiesChanged(const std::string& path,
                                                   const std::string& interface,
                                                   const std::vector<std::string>& names) {
    // sd-bus asks for the current values through onProperty() while it builds the signal, so the
    // new state must be in place before this call.
    std::vector<char*> list;
    for (const std::string& name : names)
        list.push_back(const_cast<char*>(name.c_str()));
    // The null ends the list. With no names it is the only entry, and sd-bus then sends nothing.
    list.push_back(nullptr);
    int r = bus_ ? sd_bus_emit_properties_changed_strv(bus_, path.c_str(), interface.c_str(),
                                                       list.data())
                 : -ENOTCONN;
    if (r < 0) return errorOf(r);
    return std::nullopt;
}

} // namespace zelvane::DBus
