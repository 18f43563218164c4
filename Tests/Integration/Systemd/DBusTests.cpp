/*
 * Runs the D-Bus wrapper against a real private daemon, with a server and a client connection that
 * share one event loop and one thread. A test exports an object and owns a name on the server,
 * sends from the client, and pumps the loop until a callback has filled a local variable. The
 * returned handles keep calls, names, subscriptions and objects alive, so tests hold them for as
 * long as they need the effect, or drop them early to check that it ends. As both ends share the
 * thread, a blocking call can be answered by the daemon but not by the server. The exported object
 * reads its answers from a Shown, which tests change between calls.
 */
#include "DBus.hpp"
#include "DBusDaemon.hpp"
#include "EventLoop.hpp"
#include "EventLoopPump.hpp"
#include "Program.hpp"

#include <future>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

using namespace zelvane;
using namespace zelvane::DBus;
using namespace zelvane::testing;

namespace {

const std::string testName = "org.zelvane.Test";
const std::string testPath = "/org/zelvane/Test";
const std::string testInterface = "org.zelvane.Test";

// What the exported test object shows.
struct Shown {
    std::string title = "Zelvane";
    std::uint32_t temperature = 3400;
    MenuLayout layout;
    int calls = 0;
};

// The handlers hold `shown` by reference, so it must outlive the exported object; in return a
// change to it shows in the next answer. A handler that returns an Error has that sent in place of
// the reply.
Interface testObject(Shown& shown) {
    Interface object(testInterface);
    object
        .method("Echo", "v", "v",
                [&shown](Message& call, Message& reply) -> std::optional<Error> {
                    // Counted before the argument is read, so that tests can tell that a call
                    // arrived even when nobody hears the answer.
                    ++shown.calls;
                    Variant value;
                    if (!call.read(value)) return Error{SD_BUS_ERROR_INVALID_ARGS, "no value"};
                    reply.append(value);
                    return std::nullopt;
                })
        .method("Fail", "", "",
                [](Message&, Message&) -> std::optional<Error> {
                    return Error{"org.zelvane.Test.Error.Refused", "not today"};
                })
        .method("GetLayout", "iias", "u(ia{sv}av)",
                [&shown](Message& call, Message& reply) -> std::optional<Error> {
                    // The arguments are read to check that they arrive with the declared types,
                    // but they do not shape the answer: the whole layout goes out with the fixed
                    // revision 7.
                    std::int32_t parent = 0, depth = 0;
                    std::vector<std::string> names;
                    if (!call.read(parent, depth, names))
                        return Error{SD_BUS_ERROR_INVALID_ARGS, "bad arguments"};
                    reply.append(std::uint32_t(7), shown.layout);
                    return std::nullopt;
                })
        .property<std::string>("Title", [&shown] { return shown.title; })
        .property<std::uint32_t>("Temperature", [&shown] { return shown.temperature; })
        .signal("Changed", "b");
    return object;
}

// A root with two items, one of them holding two children, so that nesting, order and empty child
// lists are all covered. The values cover strings, a bool, an int32, a double and a nested list.
// Warmth (3) comes before Quit (2), so a reader that sorted by id would be caught.
MenuLayout sampleLayout() {
    MenuLayout quit{2, {{"label", std::string("Quit")}, {"enabled", false}}, {}};
    MenuLayout warmth{3,
                      {{"label", std::string("Warmth")},
                       {"children-display", std::string("submenu")},
                       {"shortcut", std::vector<std::vector<std::string>>{{"Control", "W"}}}},
                      {MenuLayout{4,
                                  {{"label", std::string("Gentle")},
                                   {"toggle-type", std::string("checkmark")},
                                   {"toggle-state", std::int32_t(1)}},
                                  {}},
                       MenuLayout{5, {{"x-zelvane-slider-value", 0.75}}, {}}}};
    return MenuLayout{0, {{"children-display", std::string("submenu")}}, {warmth, quit}};
}

// Members are destroyed in reverse order: the connections go first, then the data their handlers
// refer to, then the loop, and the daemon last.
class DBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running with null connections.
        ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
        server = std::make_unique<Connection>(loop, daemon.address());
        client = std::make_unique<Connection>(loop, daemon.address());
        ASSERT_TRUE(server->connected() && client->connected());
    }

    Handle exportTestObject() { return server->exportObject(testPath, testObject(shown)); }

    // Waits for the bus's answer, because calls to the name fail until it is owned, and because
    // the callback writes to a local of this function. The caller must keep the returned handle:
    // dropping it gives the name up.
    Handle ownTestName(Connection& connection) {
        // The outer optional says whether an answer came, the inner one whether it was an error.
        std::optional<std::optional<Error>> answer;
        Handle owned =
            connection.own(testName, [&](std::optional<Error> error) { answer = error; });
        EXPECT_TRUE(pumpUntil(loop, [&] { return answer.has_value(); }));
        // Without an answer, value_or supplies an Error, which differs from nullopt, so a timeout
        // fails the check instead of reading an empty optional.
        EXPECT_EQ(answer.value_or(Error{}), std::nullopt);
        return owned;
    }

    // Builds the message without sending it, so that tests can append arguments first.
    Message testCall(const std::string& member) {
        return client->method(testName, testPath, testInterface, member);
    }

    // Calls and runs the loop until the reply is in.
    Message ask(Message call) {
        std::optional<Message> reply;
        // The handle stays in scope until the wait is over; dropping it earlier would cancel the
        // callback.
        Handle pending = client->call(std::move(call), [&](Message& m) { reply = std::move(m); });
        EXPECT_TRUE(pumpUntil(loop, [&] { return reply.has_value(); }));
        // After a timeout the caller gets a message that carries an error, so its checks fail in
        // the normal way.
        return reply ? std::move(*reply) : Message(Error{"test", "no reply"});
    }

    // The bus handles a connection's messages in order: once this is answered, everything the
    // connection sent before (a subscription, a request) has been handled.
    void settle(Connection& connection) {
        // Blocking works here because the daemon, a process of its own, answers; a call to the
        // server object would wait in vain.
        Message reply = connection.callAndWait(connection.method("org.freedesktop.DBus",
                                                                 "/org/freedesktop/DBus",
                                                                 "org.freedesktop.DBus", "GetId"),
                                               30);
        EXPECT_FALSE(reply.error());
    }

    DBusDaemon daemon{ZELVANE_DBUS_DIR "/bus.conf"};
    EventLoop loop;
    Shown shown;
    std::unique_ptr<Connection> server, client;
};

} // namespace

TEST_F(DBusTest, ACallGetsItsReplyOrItsError) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);

    Message echo = testCall("Echo");
    echo.append(Variant(std::string("hello")));
    Message reply = ask(std::move(echo));
    Variant value;
    ASSERT_FALSE(reply.error());
    ASSERT_TRUE(reply.read(value));
    EXPECT_EQ(value, Variant(std::string("hello")));

    // Four failures from different places: the method itself, an object without such a method, a
    // string where the signature asks for a variant, and the bus when the name has no owner. The
    // messages are built with the table and sent one at a time.
    struct Case {
        const char* name;
        Message call;
        std::string error;
    } cases[] = {
        {"refused by the method", testCall("Fail"), "org.zelvane.Test.Error.Refused"},
        {"no such method", testCall("Nothing"), SD_BUS_ERROR_UNKNOWN_METHOD},
        {"arguments of another type", testCall("Echo").append(std::string("hi")),
         SD_BUS_ERROR_INVALID_ARGS},
        {"nobody owns the name",
         client->method("org.zelvane.Nobody", testPath, testInterface, "Echo"),
         SD_BUS_ERROR_SERVICE_UNKNOWN},
    };
    // Not const, because sending moves the message out of the table.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> error = ask(std::move(c.call)).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->name, c.error);
    }
    EXPECT_EQ(ask(testCall("Fail")).error()->message, "not today");
}

TEST_F(DBusTest, AReplyWhoseHandleHasGoneNeverReachesItsCallback) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    int dropped = 0, inside = 0;
    auto echo = [&] { return testCall("Echo").append(Variant(true)); };
    Handle gone = client->call(echo(), [&](Message&) { ++dropped; });
    // The call has already been made, so the server still runs it; what the dropped handle
    // prevents is the delivery of the reply.
    gone.reset();
    // Dropped from inside its own callback: the callback's captures last until it returns.
    Handle self;
    // Read again after the reset inside the callback: if dropping the handle destroyed the
    // callback at once, this capture would already be gone.
    auto keepsAlive = std::make_shared<int>(1);
    self = client->call(echo(), [&, keepsAlive](Message&) {
        self.reset();
        ++inside;
        EXPECT_EQ(*keepsAlive, 1);
    });
    // The server answers in order: once the last reply is in, the first one has come and gone.
    Message last = ask(echo());
    EXPECT_FALSE(last.error());
    // The dropped call, the one that dropped itself and the last one all reached the server.
    EXPECT_EQ(shown.calls, 3);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(inside, 1);
}

TEST_F(DBusTest, HandlesMayOutliveTheirConnection) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    int replies = 0;
    Handle pending = client->call(testCall("Fail"), [&](Message&) { ++replies; });
    // The empty sender matches signals from whoever sends them.
    Handle subscription = client->subscribe({"", testPath, testInterface, "Changed", ""},
                                            [&](Message&) { ++replies; });
    Handle watched = client->watchOwner(testName, [&](const std::string&) { ++replies; });
    // The connections go while five handles still refer to them; the call's reply has not been
    // read yet.
    client.reset();
    server.reset();
    // The replies that were on their way go with the connections.
    ASSERT_TRUE(runPast(loop, 0.05));
    EXPECT_EQ(replies, 0);
    // Releasing a handle after its connection must do no harm. The subscription and the owner
    // watch are released the same way at the end of the scope.
    pending.reset();
    exported.reset();
    owned.reset();
}

TEST_F(DBusTest, WithoutABusEveryCallFailsLaterAsAReply) {
    // The socket does not exist, so the constructor has to end in an unconnected state and not by
    // throwing.
    Connection nowhere(loop, "unix:path=/nonexistent/zelvane-bus");
    EXPECT_FALSE(nowhere.connected());
    std::optional<Error> replied, owned;
    Handle pending = nowhere.call(nowhere.method(testName, testPath, testInterface, "Echo"),
                                  [&](Message& reply) { replied = reply.error(); });
    Handle name = nowhere.own(testName, [&](std::optional<Error> error) { owned = error; });
    EXPECT_FALSE(replied); // never from inside call()
    // `owned` takes the error as it comes, so it stays empty if the request is reported as
    // granted. The wait therefore proves a failure and not merely an answer.
    ASSERT_TRUE(pumpUntil(loop, [&] { return replied && owned; }));
    EXPECT_FALSE(replied->name.empty());
    // send returns an optional error, so true means that it failed; the emit checks further down
    // read the same way.
    EXPECT_TRUE(nowhere.send(nowhere.signal(testPath, testInterface, "Changed")));
    EXPECT_TRUE(
        nowhere.callAndWait(nowhere.method(testName, testPath, testInterface, "Echo"), 1).error());
    // Subscribing and exporting have no answer to check; they must merely return handles that can
    // be released.
    Handle subscription = nowhere.subscribe({}, [](Message&) {});
    Handle exported = nowhere.exportObject(testPath, testObject(shown));
}

TEST_F(DBusTest, SignalsReachTheSubscriptionsTheyMatchUntilTheirHandlesGo) {
    Handle owned = ownTestName(*server);
    std::vector<bool> changed;
    int others = 0, everything = 0;
    Handle byName =
        client->subscribe({testName, testPath, testInterface, "Changed", ""}, [&](Message& signal) {
            bool value = false;
            EXPECT_TRUE(signal.read(value));
            changed.push_back(value);
        });
    Handle otherMember = client->subscribe({testName, testPath, testInterface, "Other", ""},
                                           [&](Message&) { ++others; });
    // Empty fields match anything, so this one counts each signal from the path and tells the test
    // when all of them have arrived.
    Handle any = client->subscribe({"", testPath, "", "", ""}, [&](Message&) { ++everything; });
    // The subscriptions must be in force at the bus before the server emits, or the first signal
    // could be missed.
    settle(*client);

    EXPECT_FALSE(server->emit(testPath, testInterface, "Changed", true));
    EXPECT_FALSE(server->emit(testPath, testInterface, "Changed", false));
    ASSERT_TRUE(pumpUntil(loop, [&] { return everything == 2; }));
    EXPECT_EQ(changed, (std::vector<bool>{true, false}));
    EXPECT_EQ(others, 0);

    // Dropped inside its own callback, as a one-shot listener does.
    int once = 0;
    Handle oneShot;
    auto keepsAlive = std::make_shared<int>(1);
    // Assigned after its declaration, since the callback captures the handle by reference in order
    // to drop it.
    oneShot =
        client->subscribe({"", testPath, testInterface, "Changed", ""}, [&, keepsAlive](Message&) {
            oneShot.reset();
            ++once;
            EXPECT_EQ(*keepsAlive, 1);
        });
    settle(*client);
    // Dropped before three more signals, so `changed` has to stay at its two entries.
    byName.reset();
    EXPECT_FALSE(server->emit(testPath, testInterface, "Changed", true));
    // The second of the pair comes after the one-shot listener has dropped itself, so a count of 2
    // would mean that it was still listening.
    EXPECT_FALSE(server->emit(testPath, testInterface, "Changed", true));
    // Signals from one sender come in order: the last seen by `any` follows the first.
    EXPECT_FALSE(server->emit(testPath, testInterface, "Last"));
    // Two signals from before plus the three just sent.
    ASSERT_TRUE(pumpUntil(loop, [&] { return everything == 5; }));
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(once, 1);
}

TEST_F(DBusTest, AnExportedObjectServesItsPropertiesAndSaysWhenTheyChange) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    // The standard interface for reading properties; its methods are served for the exported
    // object without a handler in testObject.
    auto properties = [&](const std::string& member) {
        return client->method(testName, testPath, "org.freedesktop.DBus.Properties", member);
    };

    Message get = properties("Get");
    get.append(testInterface, "Title");
    Variant title;
    ASSERT_TRUE(ask(std::move(get)).read(title));
    EXPECT_EQ(title, Variant(std::string("Zelvane")));

    Message getAll = properties("GetAll");
    getAll.append(testInterface);
    Dict all;
    ASSERT_TRUE(ask(std::move(getAll)).read(all));
    // The whole dictionary is compared, so a missing, extra or differently typed property fails.
    // The u suffix matters: 3400 as a signed value would be another alternative of the variant.
    EXPECT_EQ(all, (Dict{{"Title", std::string("Zelvane")}, {"Temperature", 3400u}}));

    std::optional<Dict> changed;
    std::string changedInterface;
    Handle subscription = client->subscribe(
        {testName, testPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
        [&](Message& signal) {
            Dict values;
            std::vector<std::string> invalidated;
            // Set only when all three parts of the signal could be read, so the wait below also
            // proves its signature.
            if (signal.read(changedInterface, values, invalidated)) changed = values;
        });
    settle(*client);
    shown.title = "Zelvane (paused)";
    shown.temperature = 6500;
    // Takes names and no values: the new ones come from the getters, which is why `shown` is
    // changed first.
    EXPECT_FALSE(server->propertiesChanged(testPath, testInterface, {"Title", "Temperature"}));
    ASSERT_TRUE(pumpUntil(loop, [&] { return changed.has_value(); }));
    EXPECT_EQ(changedInterface, testInterface);
    EXPECT_EQ(*changed, (Dict{{"Title", std::string("Zelvane (paused)")}, {"Temperature", 6500u}}));
    // A name that was not declared is reported as an error to the caller.
    EXPECT_TRUE(server->propertiesChanged(testPath, testInterface, {"NoSuchProperty"}));

    // Only the object goes and the name stays owned, so the error must be about the object and not
    // about an unknown service.
    exported.reset();
    EXPECT_EQ(ask(testCall("Echo").append(Variant(1))).error().value_or(Error{}).name,
              SD_BUS_ERROR_UNKNOWN_OBJECT);
}

TEST_F(DBusTest, AMethodMayEndItsOwnObject) {
    // As a Quit would: the object's handle goes while its method runs, and the reply still
    // leaves.
    Handle exported;
    Interface object(testInterface);
    auto keepsAlive = std::make_shared<int>(1);
    object.method("Quit", "", "b", [&, keepsAlive](Message&, Message& reply) {
        exported.reset();
        // Runs after the object's handle has gone: both the capture and the reply must still be
        // usable.
        reply.append(*keepsAlive == 1);
        return std::optional<Error>();
    });
    exported = server->exportObject(testPath, std::move(object));
    Handle owned = ownTestName(*server);
    bool answered = false;
    ASSERT_TRUE(ask(testCall("Quit")).read(answered));
    EXPECT_TRUE(answered);
    // The name is still owned, so the second call does reach the server and finds no object there.
    EXPECT_EQ(ask(testCall("Quit")).error().value_or(Error{}).name, SD_BUS_ERROR_UNKNOWN_OBJECT);
}

TEST_F(DBusTest, ANameIsOwnedForItsHandlesLifeAndItsOwnerWatched) {
    std::vector<std::string> owners;
    Handle watch =
        client->watchOwner(testName, [&](const std::string& owner) { owners.push_back(owner); });
    // The watch reports the present state first, even when there is no owner, so a listener need
    // not ask separately.
    ASSERT_TRUE(pumpUntil(loop, [&] { return owners.size() == 1; }));
    EXPECT_EQ(owners[0], ""); // nobody yet, said once

    Handle owned = ownTestName(*server);
    ASSERT_TRUE(pumpUntil(loop, [&] { return owners.size() == 2; }));
    EXPECT_EQ(owners[1], server->uniqueName());

    // Held by another: refused, not queued.
    Connection third(loop, daemon.address());
    std::optional<std::optional<Error>> answer;
    Handle refused = third.own(testName, [&](std::optional<Error> error) { answer = error; });
    ASSERT_TRUE(pumpUntil(loop, [&] { return answer.has_value(); }));
    // The outer optional was checked by the wait; this asks for an error inside it, since a
    // nullopt would mean that the name was granted.
    ASSERT_TRUE(answer->has_value());

    owned.reset();
    // Had the refused request been queued, the name would now pass to the third connection, and
    // its unique name would be reported here instead of none.
    ASSERT_TRUE(pumpUntil(loop, [&] { return owners.size() == 3; }));
    EXPECT_EQ(owners[2], "");
}

TEST_F(DBusTest, TheMenuLayoutAndEveryVariantRoundTrip) {
    shown.layout = sampleLayout();
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);

    Message getLayout = testCall("GetLayout");
    // Parent 0 is the root, depth -1 the whole tree, and the empty list asks for all properties.
    getLayout.append(std::int32_t(0), std::int32_t(-1), std::vector<std::string>{});
    std::uint32_t revision = 0;
    MenuLayout layout;
    ASSERT_TRUE(ask(std::move(getLayout)).read(revision, layout));
    EXPECT_EQ(revision, 7u);
    EXPECT_EQ(layout, sampleLayout());

    // One value for each type that must survive. The int64 would fit into an int32 as well, so it
    // checks that the type is kept and not just the number. The pixmap is 2 by 1 with four bytes
    // to a pixel, hence eight bytes.
    const Variant values[] = {
        std::string("text"),
        true,
        std::int32_t(-3),
        std::uint32_t(4),
        0.25,
        std::int64_t(1'800'000'000),
        std::vector<std::string>{"a", "b"},
        std::vector<std::vector<std::string>>{{"Control", "Q"}},
        std::vector<IconPixmap>{{2, 1, {0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}}},
    };
    for (const Variant& sent : values) {
        SCOPED_TRACE(sent.index());
        Variant received;
        ASSERT_TRUE(ask(testCall("Echo").append(sent)).read(received));
        // Comparing variants compares the held type first: 4 as an int32 would not equal 4 as a
        // uint32.
        EXPECT_EQ(received, sent);
    }
}

TEST_F(DBusTest, VariantsOfOtherTypesAreSkippedAndNestedOnesUnwrapped) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    // As the desktop portal answers: a variant holding a variant.
    Message nested = testCall("Echo");
    // Written through sd-bus directly, to control the nesting: a variant that holds a variant that
    // holds the uint32 1.
    ASSERT_GE(sd_bus_message_append(nested.native(), "v", "v", "u", 1u), 0);
    Variant value;
    ASSERT_TRUE(ask(std::move(nested)).read(value));
    EXPECT_EQ(value, Variant(1u));
    EXPECT_EQ(number(value), 1.0);

    // GeoClue's Timestamp is (tt): not read, and the entries around it still are.
    Message dict = server->signal(testPath, testInterface, "Location");
    ASSERT_GE(sd_bus_message_append(dict.native(), "a{sv}", 3, "Latitude", "d", 52.5, "Timestamp",
                                    "(tt)", std::uint64_t(1), std::uint64_t(2), "Accuracy", "u",
                                    5000u),
              0);
    // sd-bus reads a message only once it is sealed. The 1 is the serial number it needs, and any
    // number but 0 would do.
    ASSERT_GE(sd_bus_message_seal(dict.native(), 1, 0), 0);
    Dict location;
    ASSERT_TRUE(dict.read(location));
    // The timestamp keeps its key with an empty value, so a reader can tell "there but not
    // understood" from "absent". Accuracy comes after it, which shows that the skipped value was
    // passed over in full.
    EXPECT_EQ(location,
              (Dict{{"Latitude", 52.5}, {"Timestamp", std::monostate()}, {"Accuracy", 5000u}}));
    EXPECT_EQ(number(location["Accuracy"]), 5000.0);
    EXPECT_FALSE(number(location["Timestamp"]));

    // A value of another type than asked fails the read, and nothing after it is read.
    Message mixed = server->signal(testPath, testInterface, "Mixed");
    mixed.append(std::string("one"), std::int32_t(2));
    ASSERT_GE(sd_bus_message_seal(mixed.native(), 2, 0), 0);
    std::uint32_t wrong = 0;
    std::string first;
    // Asks for a string and a uint32 where the message holds a string and an int32, so the first
    // part is read and the second is not.
    EXPECT_FALSE(mixed.read(first, wrong));
    EXPECT_EQ(first, "one");
    // The failure stays with the message, so a caller can check once after several reads.
    EXPECT_FALSE(mixed.ok());
}

TEST_F(DBusTest, ABlockingCallWaitsNoLongerThanItsTimeout) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    // The server shares this thread's loop, so it cannot answer while the client waits.
    Message echo = testCall("Echo");
    echo.append(Variant(true));
    // Waits 0.2 s, after which the wrapper hands back a message with the timeout error.
    std::optional<Error> error = client->callAndWait(std::move(echo), 0.2).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name, SD_BUS_ERROR_TIMEOUT);
    // The call reached the server all the same; once its loop runs, it answers (unheard).
    ASSERT_TRUE(pumpUntil(loop, [&] { return shown.calls == 1; }));
}

// A blocking call reads whatever comes before its reply into the connection: a reply that
// waits there is delivered on the loop's next turn, though its socket has nothing more to read.
TEST_F(DBusTest, AReplyReadWhileWaitingForAnotherIsStillDelivered) {
    auto busId = [this] {
        return client->method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId");
    };
    std::optional<std::string> first;
    // Sent first, but the loop does not run before the blocking call, so its reply is read while
    // waiting for the second.
    Handle pending = client->call(busId(), [&](Message& reply) {
        std::string id;
        first = reply.read(id) ? id : "";
    });
    Message second = client->callAndWait(busId(), 30);
    std::string id;
    ASSERT_TRUE(second.read(id));
    // The reply already lies in the connection's queue, so a loop that waited for the socket alone
    // would sit here until the timeout.
    ASSERT_TRUE(pumpUntil(loop, [&] { return first.has_value(); }));
    // Both calls ask the same bus for its id, so equal answers show that the queued reply arrived
    // whole.
    EXPECT_EQ(*first, id);
}

TEST_F(DBusTest, AnotherImplementationCallsTheExportedObject) {
    Handle exported = exportTestObject();
    Handle owned = ownTestName(*server);
    // gdbus (GLib's D-Bus) as a panel or a script would be.
    auto gdbus = [&](const std::string& arguments) {
        // On a thread of its own, because gdbus waits for answers that the server gives from this
        // thread's loop; running it here would block both.
        auto run = std::async(std::launch::async, [&, arguments] {
            return runProgram("gdbus " + arguments + " --address " + quoted(daemon.address()) +
                              " --dest " + testName + " --object-path " + testPath + " 2>&1");
        });
        EXPECT_TRUE(pumpUntil(loop, [&] {
            // A zero wait merely looks, so the loop keeps turning between checks.
            return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return run.get();
    };
    ProgramResult echo = gdbus("call --method org.zelvane.Test.Echo \"<'hi'>\"");
    EXPECT_EQ(echo.status, 0) << echo.output;
    // gdbus prints a reply as a tuple, so the echoed variant stands in parentheses with a trailing
    // comma.
    EXPECT_EQ(echo.output, "(<'hi'>,)\n");
    ProgramResult introspection = gdbus("introspect");
    // The property was exported with a getter alone and is announced as read-only.
    EXPECT_NE(introspection.output.find("readonly s Title"), std::string::npos)
        << introspection.output;
    // The signal was declared by its type "b" without an argument name, so gdbus shows a numbered
    // one.
    EXPECT_NE(introspection.output.find("Changed(b arg_0)"), std::string::npos)
        << introspection.output;
}
