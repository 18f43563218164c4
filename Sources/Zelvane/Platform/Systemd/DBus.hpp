#pragma once

#include "RunLoop.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace zelvane {
class EventLoop;
}

// The resident program's D-Bus, on sd-bus: a connection attached to the event loop; calls,
// signals and exported objects that last as long as their handles; and the messages' values
// read and written as plain C++ values. Used on the main thread only.
namespace zelvane::DBus {

// An error reply, or why a call could not be made: its name
// ("org.freedesktop.DBus.Error.ServiceUnknown") and its text.
struct Error {
    std::string name;
    std::string message;
    bool operator==(const Error&) const = default;
};

// 'o'
struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath&) const = default;
};

// (iiay): an icon image, ARGB32 in network byte order.
struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const IconPixmap&) const = default;
};

// 'v': the types the program's peers put in variants. Any other type reads as std::monostate
// (and is skipped); a variant holding a variant reads as the inner one.
using Variant = std::variant<std::monostate, std::string, bool, std::int32_t, std::uint32_t, double,
                             std::int64_t, std::vector<std::string>,
                             std::vector<std::vector<std::string>>, std::vector<IconPixmap>>;
// a{sv}
using Dict = std::map<std::string, Variant>;

// The value of a variant of any numeric type (a boolean as 0 or 1): peers differ in which
// they send. Absent for the other types.
std::optional<double> number(const Variant& value);

// (ia{sv}av) of com.canonical.dbusmenu: an item, its properties and its children, each child
// wrapped in a variant on the wire.
struct MenuLayout {
    std::int32_t id = 0;
    Dict properties;
    std::vector<MenuLayout> children;
    bool operator==(const MenuLayout&) const = default;
};

// The signature of each type that messages read and write.
template <class T> struct Signature;
template <> struct Signature<bool> {
    static std::string text() { return "b"; }
};
template <> struct Signature<std::uint8_t> {
    static std::string text() { return "y"; }
};
template <> struct Signature<std::int32_t> {
    static std::string text() { return "i"; }
};
template <> struct Signature<std::uint32_t> {
    static std::string text() { return "u"; }
};
template <> struct Signature<std::int64_t> {
    static std::string text() { return "x"; }
};
template <> struct Signature<std::uint64_t> {
    static std::string text() { return "t"; }
};
template <> struct Signature<double> {
    static std::string text() { return "d"; }
};
template <> struct Signature<std::string> {
    static std::string text() { return "s"; }
};
template <> struct Signature<ObjectPath> {
    static std::string text() { return "o"; }
};
template <> struct Signature<Variant> {
    static std::string text() { return "v"; }
};
template <> struct Signature<IconPixmap> {
    static std::string text() { return "(iiay)"; }
};
template <> struct Signature<MenuLayout> {
    static std::string text() { return "(ia{sv}av)"; }
};
template <class T> struct Signature<std::vector<T>> {
    static std::string text() { return "a" + Signature<T>::text(); }
};
template <class K, class V> struct Signature<std::map<K, V>> {
    static std::string text() { return "a{" + Signature<K>::text() + Signature<V>::text() + "}"; }
};
template <class... T> struct Signature<std::tuple<T...>> {
    static std::string text() { return "(" + (Signature<T>::text() + ... + "") + ")"; }
};

// A message received, or one being made. Its values are read in order with read() and
// appended with append(), as the types above (structs as tuples). A value of another type than
// the message holds fails the read, and the message then reads no further. A message handed to
// a callback may be moved out to keep it.
class Message {
  public:
    Message() = default;
    // Takes a reference of its own.
    explicit Message(sd_bus_message* message);
    // A reply that never came from the bus: the call could not be made.
    explicit Message(Error error);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    ~Message();

    // The error of an error reply, or why the call could not be made.
    std::optional<Error> error() const;
    std::string member() const;
    std::string path() const;
    std::string interface() const;
    std::string sender() const;

    // False, from the first value that is missing or of another type on.
    template <class... T> bool read(T&... values) { return (readValue(values) && ...) && ok_; }
    template <class... T> Message& append(const T&... values) & {
        (appendValue(values), ...);
        return *this;
    }
    // So that a call is made, filled and handed on in one expression.
    template <class... T> Message&& append(const T&... values) && {
        (appendValue(values), ...);
        return std::move(*this);
    }
    // Every value not read yet, each as a variant holds it: for a call whose arguments are
    // checked by hand. Absent when one is of a type no variant holds.
    std::optional<std::vector<Variant>> readAll();
    // The types of its values ("su").
    std::string signature() const;
    // False once a read or an append has failed.
    bool ok() const { return ok_ && message_; }

    sd_bus_message* native() const { return message_; }

  private:
    bool readBasic(char type, void* value);
    bool enter(char type, const std::string& contents);
    bool leave();
    bool more();
    bool skip();
    std::string held(); // the type inside the variant that comes next

    bool readValue(bool& value);
    bool readValue(std::uint8_t& value) { return readBasic('y', &value); }
    bool readValue(std::int32_t& value) { return readBasic('i', &value); }
    bool readValue(std::uint32_t& value) { return readBasic('u', &value); }
    bool readValue(std::int64_t& value) { return readBasic('x', &value); }
    bool readValue(std::uint64_t& value) { return readBasic('t', &value); }
    bool readValue(double& value) { return readBasic('d', &value); }
    bool readValue(std::string& value);
    bool readValue(ObjectPath& value);
    bool readValue(Variant& value);
    bool readHeld(const std::string& type, Variant& value); // false for a type it does not hold
    bool readValue(IconPixmap& value);
    bool readValue(MenuLayout& value);
    bool readValue(std::vector<std::uint8_t>& bytes);
    template <class T> bool readValue(std::vector<T>& values) {
        values.clear();
        if (!enter('a', Signature<T>::text())) return false;
        while (more()) {
            T value;
            if (!readValue(value)) return false;
            values.push_back(std::move(value));
        }
        return leave();
    }
    template <class K, class V> bool readValue(std::map<K, V>& values) {
        values.clear();
        std::string entry = Signature<K>::text() + Signature<V>::text();
        if (!enter('a', "{" + entry + "}")) return false;
        while (more()) {
            K key;
            V value;
            if (!enter('e', entry) || !readValue(key) || !readValue(value) || !leave())
                return false;
            values.insert_or_assign(std::move(key), std::move(value));
        }
        return leave();
    }
    template <class... T> bool readValue(std::tuple<T...>& values) {
        return enter('r', (Signature<T>::text() + ... + "")) &&
               std::apply([this](T&... each) { return (readValue(each) && ...); }, values) &&
               leave();
    }

    void appendBasic(char type, const void* value);
    void open(char type, const std::string& contents);
    void close();

    void appendValue(bool value);
    void appendValue(std::uint8_t value) { appendBasic('y', &value); }
    void appendValue(std::int32_t value) { appendBasic('i', &value); }
    void appendValue(std::uint32_t value) { appendBasic('u', &value); }
    void appendValue(std::int64_t value) { appendBasic('x', &value); }
    void appendValue(std::uint64_t value) { appendBasic('t', &value); }
    void appendValue(double value) { appendBasic('d', &value); }
    void appendValue(const char* value) { appendBasic('s', value); }
    void appendValue(const std::string& value) { appendBasic('s', value.c_str()); }
    void appendValue(const ObjectPath& value) { appendBasic('o', value.path.c_str()); }
    void appendValue(const Variant& value);
    void appendValue(const IconPixmap& value);
    void appendValue(const MenuLayout& value);
    void appendValue(const std::vector<std::uint8_t>& bytes);
    template <class T> void appendValue(const std::vector<T>& values) {
        open('a', Signature<T>::text());
        for (const T& value : values)
            appendValue(value);
        close();
    }
    template <class K, class V> void appendValue(const std::map<K, V>& values) {
        std::string entry = Signature<K>::text() + Signature<V>::text();
        open('a', "{" + entry + "}");
        for (const auto& [key, value] : values) {
            open('e', entry);
            appendValue(key);
            appendValue(value);
            close();
        }
        close();
    }
    template <class... T> void appendValue(const std::tuple<T...>& values) {
        open('r', (Signature<T>::text() + ... + ""));
        std::apply([this](const T&... each) { (appendValue(each), ...); }, values);
        close();
    }
    // Only the types above: an int where a 'u' belongs, or a size_t, does not slip through.
    template <class T> void appendValue(const T&) = delete;

    sd_bus_message* message_ = nullptr;
    std::optional<Error> failure_;
    bool ok_ = true;
};

// An interface to export: its methods, read-only properties and signals, by name.
class Interface {
  public:
    // Reads the call's arguments, appends the results to `reply`, or fails with an error that
    // the caller receives instead.
    using Method = std::function<std::optional<Error>(Message& call, Message& reply)>;

    explicit Interface(std::string name) : name_(std::move(name)) {}

    // `arguments` and `results` are signatures ("ii", "u(ia{sv}av)"); sd-bus refuses a call
    // whose arguments differ before it reaches `answer`.
    Interface& method(std::string name, std::string arguments, std::string results, Method answer);
    // A property read from `get` whenever a peer asks, and for PropertiesChanged (each is
    // declared as one whose changes are signalled).
    template <class T> Interface& property(std::string name, std::function<T()> get) {
        Member& member = properties_[std::move(name)];
        member.signature = Signature<T>::text();
        member.get = [get = std::move(get)](Message& value) { value.append(get()); };
        return *this;
    }
    Interface& signal(std::string name, std::string signature);

    const std::string& name() const { return name_; }
    // What the bus asks of it: a call answered (an error for a method it does not have), a
    // property's value appended (false for a property it does not have).
    std::optional<Error> answer(Message& call, Message& reply) const;
    bool get(std::string_view property, Message& value) const;

  private:
    friend class Connection;
    struct Member {
        std::string signature;
        std::string results;
        Method answer;
        std::function<void(Message&)> get;
    };
    std::string name_;
    std::map<std::string, Member, std::less<>> methods_, properties_, signals_;
};

// Which signals a subscription takes; an empty field takes any.
struct Match {
    std::string sender; // a well-known or a unique name
    std::string path;
    std::string interface;
    std::string member;
    std::string arg0; // the first argument, a string
};

enum class Bus { session, system };

// A connection to a bus, attached to the event loop, which must outlive it. Without a bus
// (none running, or it refused us), every call fails: its reply is the error, delivered
// later as any reply is.
class Connection {
  public:
    Connection(EventLoop& loop, Bus bus);
    // A client of the bus at `address` ("unix:path=…"), such as a private test bus.
    Connection(EventLoop& loop, const std::string& address);
    // Sends what is still queued (released names, last signals), then closes.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const;
    // Our unique name (":1.42"); waits for the bus's welcome if it has not come yet.
    std::string uniqueName() const;

    // Messages to fill with append(): a method call for call(), send() or callAndWait(), a
    // signal for send().
    Message method(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& member) const;
    Message signal(const std::string& path, const std::string& interface,
                   const std::string& member) const;

    // Calls without waiting: the reply, or the error (a timeout too), reaches `done` unless
    // the handle has gone; the reply is then dropped. `timeout` in seconds, 0 for sd-bus's
    // default of 25 s.
    [[nodiscard]] Handle call(Message call, std::function<void(Message& reply)> done,
                              double timeout = 0);
    // Sends a signal, or a call whose reply nobody waits for.
    std::optional<Error> send(Message message);
    // Waits for the reply, at most `timeout` seconds: only for the few short probes whose
    // answer is needed before they return. The reply may be an error.
    Message callAndWait(Message call, double timeout);
    template <class... T>
    std::optional<Error> emit(const std::string& path, const std::string& interface,
                              const std::string& member, const T&... values) {
        Message message = signal(path, interface, member);
        message.append(values...);
        return send(std::move(message));
    }

    // Hands every matching signal to `received`. The match is installed without waiting; a
    // signal sent before the bus has it is not seen.
    [[nodiscard]] Handle subscribe(const Match& match,
                                   std::function<void(Message& signal)> received);
    // As subscribe, but only what the owner of `match.sender`, a well-known name, sends,
    // followed as the name changes hands: a signal addressed to us alone reaches every match
    // whatever its sender, and sd-bus cannot tell a well-known sender by its unique name. A
    // signal that comes before the owner is known is passed over.
    [[nodiscard]] Handle subscribeOwner(const Match& match,
                                        std::function<void(Message& signal)> received);
    // Tells who owns `name` (a unique name, "" for nobody): once as it is now, then at each
    // change.
    [[nodiscard]] Handle watchOwner(const std::string& name,
                                    std::function<void(const std::string& owner)> changed);
    // Owns `name` for the handle's life (never queued: a name another holds is refused).
    // `done` learns whether the bus gave it.
    [[nodiscard]] Handle own(const std::string& name,
                             std::function<void(std::optional<Error>)> done = nullptr);

    // Serves `interface` at `path` for the handle's life.
    [[nodiscard]] Handle exportObject(const std::string& path, Interface interface);
    // Every method call to `path` answered by `answer` for the handle's life, introspection
    // and properties included: for an object described by a shipped file rather than by a
    // table. sd-bus answers org.freedesktop.DBus.Peer itself.
    [[nodiscard]] Handle exportHandler(const std::string& path, Interface::Method answer);
    // org.freedesktop.DBus.Properties.PropertiesChanged with the current values of `names`,
    // read from their getters.
    std::optional<Error> propertiesChanged(const std::string& path, const std::string& interface,
                                           const std::vector<std::string>& names);

    sd_bus* native() const { return bus_; }

  private:
    struct Driver;
    void attach(int opened, const char* what);
    Handle failed(Error error, std::function<void(Message&)> done);

    EventLoop& loop_;
    sd_bus* bus_ = nullptr;
    std::unique_ptr<Driver> driver_;
};

} // namespace zelvane::DBus
