/*
 * Loads GLib's gio at run time and builds small D-Bus and GVariant helpers on it. The helpers
 * reach the library through the table gio() returns, which is filled on first use and then kept
 * for the life of the process. A property read runs down a chain: typedProperty asks
 * sessionProperty, which goes through callSession to the connection that sessionBus caches, and
 * the reply is unboxed and checked for its type on the way back. Calls block the calling thread
 * until the reply or the timeout.
 */
#include "Gio.hpp"

#include "SharedLibrary.hpp"

#include <cstdlib>
#include <unistd.h>

namespace zelvane {

namespace {

const GioApi* loadGio() {
    // gio brings GObject and GLib with it; their symbols are found through its handle.
    static GioApi api;
    SharedLibrary library("libgio-2.0.so.0");
// The name serves both as the field of GioApi and as the symbol looked up, so the two must be
// spelt alike. A new function needs its field in the header and a line here.
#define ZELVANE_BIND(name) library.bind(api.name, #name)
    ZELVANE_BIND(g_settings_schema_source_get_default);
    ZELVANE_BIND(g_settings_schema_source_lookup);
    ZELVANE_BIND(g_settings_schema_has_key);
    ZELVANE_BIND(g_settings_schema_unref);
    ZELVANE_BIND(g_settings_new_full);
    ZELVANE_BIND(g_settings_get_value);
    ZELVANE_BIND(g_settings_get_user_value);
    ZELVANE_BIND(g_settings_set_value);
    ZELVANE_BIND(g_settings_get_default_value);
    ZELVANE_BIND(g_settings_reset);
    ZELVANE_BIND(g_settings_sync);
    ZELVANE_BIND(g_object_unref);
    ZELVANE_BIND(g_variant_print);
    ZELVANE_BIND(g_variant_parse);
    ZELVANE_BIND(g_variant_get_type);
    ZELVANE_BIND(g_variant_ref_sink);
    ZELVANE_BIND(g_variant_unref);
    ZELVANE_BIND(g_variant_get_boolean);
    ZELVANE_BIND(g_variant_get_uint32);
    ZELVANE_BIND(g_variant_get_child_value);
    ZELVANE_BIND(g_variant_get_variant);
    ZELVANE_BIND(g_variant_is_of_type);
    ZELVANE_BIND(g_free);
    ZELVANE_BIND(g_error_free);
    ZELVANE_BIND(g_bus_get_sync);
    ZELVANE_BIND(g_dbus_connection_call_sync);
    ZELVANE_BIND(g_dbus_connection_call);
    ZELVANE_BIND(g_dbus_connection_emit_signal);
    ZELVANE_BIND(g_dbus_connection_flush_sync);
    ZELVANE_BIND(g_dbus_connection_set_exit_on_close);
    ZELVANE_BIND(g_main_loop_new);
    ZELVANE_BIND(g_main_loop_run);
    ZELVANE_BIND(g_main_loop_quit);
    ZELVANE_BIND(g_main_loop_unref);
    ZELVANE_BIND(g_timeout_add_seconds);
    ZELVANE_BIND(g_unix_fd_add);
    ZELVANE_BIND(g_signal_connect_data);
    ZELVANE_BIND(g_bus_watch_name_on_connection);
    ZELVANE_BIND(g_bus_unwatch_name);
    ZELVANE_BIND(g_dbus_connection_signal_subscribe);
    ZELVANE_BIND(g_dbus_connection_signal_unsubscribe);
    ZELVANE_BIND(g_dbus_error_get_remote_error);
    ZELVANE_BIND(g_dbus_error_strip_remote_error);
    ZELVANE_BIND(g_variant_n_children);
    ZELVANE_BIND(g_variant_get_double);
    ZELVANE_BIND(g_variant_get_int64);
    ZELVANE_BIND(g_variant_get_string);
#undef ZELVANE_BIND
    // Callers test this one pointer instead of each entry, so whether the table may be used is
    // settled here.
    return library.complete() ? &api : nullptr;
}

} // namespace

// The static is set once, a null result included: after a failed load, later calls answer null
// without trying again.
const GioApi* gio() {
    static const GioApi* api = loadGio();
    return api;
}

// Prints without type annotations: a uint32 of 5 comes out as "5", which parseVariant with a null
// type would read back as an int32. Pass the type when the text has to make the round trip.
std::string printVariant(GVariant* value) {
    gchar* text = gio()->g_variant_print(value, FALSE);
    std::string result = text ? text : "";
    gio()->g_free(text);
    return result;
}

// Text that does not parse gives an empty Variant, and the reason is dropped. With no end pointer
// passed, anything but white space after the value counts as a failure too.
Variant parseVariant(const GVariantType* type, const std::string& text) {
    GError* error = nullptr;
    GVariant* value =
        gio()->g_variant_parse(type, text.c_str(), text.c_str() + text.size(), nullptr, &error);
    if (error) gio()->g_error_free(error);
    return Variant(value ? gio()->g_variant_ref_sink(value) : nullptr);
}

// The lambda runs once, so its outcome, null included, holds for the whole process: a bus that
// appears after the first call is not noticed.
GDBusConnection* sessionBus() {
    static GDBusConnection* bus = []() -> GDBusConnection* {
        // Without an address or the session's socket there is no session bus to ask; GLib
        // would try to start one.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // With XDG_RUNTIME_DIR at /run/user/1000 this looks for /run/user/1000/bus. An empty
        // variable counts as unset, and either the address or the socket is enough to go on.
        bool socket =
            runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
        if (!(address && *address) && !socket) return nullptr;
        if (!gio()) return nullptr;
        GError* error = nullptr;
        GDBusConnection* connection = gio()->g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) gio()->g_error_free(error);
        // A bus that goes away must not end the process.
        if (connection) gio()->g_dbus_connection_set_exit_on_close(connection, FALSE);
        return connection;
    }();
    return bus;
}

// Failures found before the call get a D-Bus style error name of their own, so a caller reads
// `failure` the same way whether the bus or this function refused.
std::optional<Variant> callSession(const char* service, const char* path, const char* interface,
                                   const char* method, const std::string& arguments, int timeout,
                                   BusFailure* failure) {
    GDBusConnection* bus = sessionBus();
    if (!bus) {
        if (failure) *failure = {"org.freedesktop.DBus.Error.NoServer", "no session bus"};
        return std::nullopt;
    }
    // The text has to carry the types, as none is given: "(5,)" makes an int32, and a method that
    // takes a uint32 needs "(uint32 5,)". A bus that is not null also means gio() is loaded, so it
    // needs no test from here on.
    Variant parameters = parseVariant(nullptr, arguments);
    if (!parameters) {
        if (failure) *failure = {"org.freedesktop.DBus.Error.InvalidArgs", "bad arguments"};
        return std::nullopt;
    }
    GError* error = nullptr;
    // No reply type is demanded, so the caller checks what came back. The flag keeps the bus from
    // launching a service that is not running; the call fails instead.
    GVariant* reply = gio()->g_dbus_connection_call_sync(
        bus, service, path, interface, method, parameters.get(), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &error);
    if (error) {
        if (failure) {
            // The name is read before the prefix is stripped, because GLib may have to take it
            // from that very prefix of the message. It is null for an error that did not come from
            // the other side.
            gchar* name = gio()->g_dbus_error_get_remote_error(error);
            failure->name = name ? name : "";
            gio()->g_free(name);
            gio()->g_dbus_error_strip_remote_error(error);
            failure->message = error->message ? error->message : "";
        }
        gio()->g_error_free(error);
    }
    if (!reply) return std::nullopt;
    return Variant(reply);
}

// For example, it's becomes 'it\'s'. The backslash is escaped as well, since it would otherwise
// start an escape of its own.
std::string variantText(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::optional<Variant> sessionProperty(const char* service, const char* path, const char* interface,
                                       const char* name, int timeout) {
    auto reply = callSession(service, path, "org.freedesktop.DBus.Properties", "Get",
                             "('" + std::string(interface) + "', '" + name + "')", timeout);
    if (!reply) return std::nullopt;
    // Get answers a tuple holding one variant, "(v)": child 0 is the box and the second step takes
    // the value out. Each step returns a new reference, which its Variant releases.
    Variant boxed(gio()->g_variant_get_child_value(reply->get(), 0));
    return Variant(gio()->g_variant_get_variant(boxed.get()));
}

namespace {

// The property's value when it has the type.
template <class Value, class Get>
std::optional<Value> typedProperty(const GVariantType* type, Get get, const char* service,
                                   const char* path, const char* interface, const char* name,
                                   int timeout) {
    auto value = sessionProperty(service, path, interface, name, timeout);
    // The getters convert nothing and must only see their own type, so a property sent as int32 is
    // absent to kelvinProperty, which wants a uint32.
    if (!value || !gio()->g_variant_is_of_type(value->get(), type)) return std::nullopt;
    return Value(get(value->get()));
}

} // namespace

std::optional<bool> booleanProperty(const char* service, const char* path, const char* interface,
                                    const char* name, int timeout) {
    return typedProperty<bool>(G_VARIANT_TYPE_BOOLEAN, gio()->g_variant_get_boolean, service, path,
                               interface, name, timeout);
}

std::optional<unsigned> kelvinProperty(const char* service, const char* path, const char* interface,
                                       const char* name, int timeout) {
    return typedProperty<unsigned>(G_VARIANT_TYPE_UINT32, gio()->g_variant_get_uint32, service,
                                   path, interface, name, timeout);
}

} // namespace zelvane
