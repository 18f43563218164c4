#pragma once

#include <gio/gio.h>
#include <glib-unix.h>
#include <memory>
#include <optional>
#include <string>

namespace zelvane {

// The few functions of GLib's gio that the desktop night lights and the command line's client
// of the running copy need, opened on first use: the commands that never meet a desktop or a
// bus start without loading them. Absent when the library is missing.
struct GioApi {
    decltype(&::g_settings_schema_source_get_default) g_settings_schema_source_get_default;
    decltype(&::g_settings_schema_source_lookup) g_settings_schema_source_lookup;
    decltype(&::g_settings_schema_has_key) g_settings_schema_has_key;
    decltype(&::g_settings_schema_unref) g_settings_schema_unref;
    decltype(&::g_settings_new_full) g_settings_new_full;
    decltype(&::g_settings_get_value) g_settings_get_value;
    decltype(&::g_settings_get_user_value) g_settings_get_user_value;
    decltype(&::g_settings_set_value) g_settings_set_value;
    decltype(&::g_settings_get_default_value) g_settings_get_default_value;
    decltype(&::g_settings_reset) g_settings_reset;
    decltype(&::g_settings_sync) g_settings_sync;
    decltype(&::g_object_unref) g_object_unref;
    decltype(&::g_variant_print) g_variant_print;
    decltype(&::g_variant_parse) g_variant_parse;
    decltype(&::g_variant_get_type) g_variant_get_type;
    decltype(&::g_variant_ref_sink) g_variant_ref_sink;
    decltype(&::g_variant_unref) g_variant_unref;
    decltype(&::g_variant_get_boolean) g_variant_get_boolean;
    decltype(&::g_variant_get_uint32) g_variant_get_uint32;
    decltype(&::g_variant_get_child_value) g_variant_get_child_value;
    decltype(&::g_variant_get_variant) g_variant_get_variant;
    decltype(&::g_variant_is_of_type) g_variant_is_of_type;
    decltype(&::g_free) g_free;
    decltype(&::g_error_free) g_error_free;
    decltype(&::g_bus_get_sync) g_bus_get_sync;
    decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync;
    decltype(&::g_dbus_connection_call) g_dbus_connection_call;
    decltype(&::g_dbus_connection_emit_signal) g_dbus_connection_emit_signal;
    decltype(&::g_dbus_connection_flush_sync) g_dbus_connection_flush_sync;
    decltype(&::g_dbus_connection_set_exit_on_close) g_dbus_connection_set_exit_on_close;
    // The client's: its main loop, names, signals and the values of the properties.
    decltype(&::g_main_loop_new) g_main_loop_new;
    decltype(&::g_main_loop_run) g_main_loop_run;
    decltype(&::g_main_loop_quit) g_main_loop_quit;
    decltype(&::g_main_loop_unref) g_main_loop_unref;
    decltype(&::g_timeout_add_seconds) g_timeout_add_seconds;
    decltype(&::g_unix_fd_add) g_unix_fd_add;
    decltype(&::g_signal_connect_data) g_signal_connect_data;
    decltype(&::g_bus_watch_name_on_connection) g_bus_watch_name_on_connection;
    decltype(&::g_bus_unwatch_name) g_bus_unwatch_name;
    decltype(&::g_dbus_connection_signal_subscribe) g_dbus_connection_signal_subscribe;
    decltype(&::g_dbus_connection_signal_unsubscribe) g_dbus_connection_signal_unsubscribe;
    decltype(&::g_dbus_error_get_remote_error) g_dbus_error_get_remote_error;
    decltype(&::g_dbus_error_strip_remote_error) g_dbus_error_strip_remote_error;
    decltype(&::g_variant_n_children) g_variant_n_children;
    decltype(&::g_variant_get_double) g_variant_get_double;
    decltype(&::g_variant_get_int64) g_variant_get_int64;
    decltype(&::g_variant_get_string) g_variant_get_string;
};

const GioApi* gio();

// A GVariant reference, unref'd when it goes.
struct VariantUnref {
    void operator()(GVariant* variant) const { gio()->g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// GVariant's own text form of a value, and a value of `type` parsed from that form (a null
// `type` lets the text say it).
std::string printVariant(GVariant* value);
Variant parseVariant(const GVariantType* type, const std::string& text);

// The session bus, connected once per process; null without one.
GDBusConnection* sessionBus();

// Why a call failed: the D-Bus error's name (empty when the bus gave none) and its message.
struct BusFailure {
    std::string name, message;
};

// A method call on the session bus that waits at most `timeout` milliseconds for its reply;
// `arguments` in GVariant's text form, such as "('org.kde.KWin',)". Absent on any error, which
// `failure` receives when given.
std::optional<Variant> callSession(const char* service, const char* path, const char* interface,
                                   const char* method, const std::string& arguments,
                                   int timeout = 2000, BusFailure* failure = nullptr);

// A text as a GVariant string in its text form: quoted, its quotes and backslashes escaped.
std::string variantText(const std::string& text);

// One property of an object on the session bus, unboxed; absent on any error.
std::optional<Variant> sessionProperty(const char* service, const char* path, const char* interface,
                                       const char* name, int timeout = 2000);
std::optional<bool> booleanProperty(const char* service, const char* path, const char* interface,
                                    const char* name, int timeout = 2000);
std::optional<unsigned> kelvinProperty(const char* service, const char* path, const char* interface,
                                       const char* name, int timeout = 2000);

} // namespace zelvane
