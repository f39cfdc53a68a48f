// The staged program on a desktop: a virtual display and a session bus. Its
// status-notifier menu is read back over the bus by a D-Bus client, as a
// panel would, and "Quit" is activated there.
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/desktop/desktop_test_support.hpp"

namespace {

using namespace desktoptest;

// Registered globally so PrivateNetwork sets up before any test; Tray::SetUpTestSuite reads
// PrivateNetwork::ok before starting anything.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// How long the sanitized program may take to bring up its tray (GTK, the
// session bus, the panel's answer) on a busy machine; 20 s was seen to
// run out.
constexpr auto kStartUp = std::chrono::seconds(60);

// The first complete line of `child`'s output that `wanted` accepts,
// waiting for it; empty if none comes.
std::string awaitLine(ChildProcess& child, const std::function<bool(const std::string&)>& wanted) {
  // Stays empty when no accepted line comes within the 20 s bound given to eventually below.
  std::string found;
  testsupport::eventually(
      [&] {
        std::istringstream lines(child.output());
        for (std::string line; std::getline(lines, line);) {
          // getline sets eof only when the text ends without a newline, so this skips a last line
          // the child may still be writing.
          if (!lines.eof() && wanted(line)) {
            found = line;
            return true;
          }
        }
        child.waitForOutput("\n\n\n\n", 20ms);  // reads on
        return false;
      },
      20s);
  return found;
}

// Matches the display number Xvfb prints because of -displayfd 1; an empty line is rejected.
bool allDigits(const std::string& line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One menu entry as the bus shows it.
struct Entry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::vector<Entry> children;
};

// Recurses through the layout tree. The @ conversions give new references, released at the end;
// the "&s" strings are borrowed, so they are copied into the entry before props is released. A
// missing label or enabled keeps the Entry default.
Entry parseLayout(GVariant* node) {  // (ia{sv}av)
  Entry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  entry.id = id;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
  const char* type = nullptr;
  entry.separator = g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
  // At most 64 children per level, whatever the reply claims.
  const gsize count = std::min<gsize>(g_variant_n_children(children), 64);
  for (gsize i = 0; i < count; ++i) {
    // Each child sits in a variant inside the av array, so both the box and its content are taken
    // and released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(parseLayout(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

// "label" for an entry, "-" for a separator, "(off)" after a disabled one;
// a submenu's entries follow in brackets.
std::string describe(const std::vector<Entry>& entries) {
  // For example, Examples then a disabled Docs with one child A gives "Examples | Docs (off) [A]".
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += " | ";
    // A separator prints "-" whatever its label or enabled flag.
    text += e.separator ? "-" : e.label + (e.enabled ? "" : " (off)");
    if (!e.children.empty()) text += " [" + describe(e.children) + "]";
  }
  return text;
}

// Depth first: an entry's children are searched before its later siblings. The pointer points into
// `entries` and is valid only while that vector lives.
const Entry* findEntry(const std::vector<Entry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
    if (const Entry* inner = findEntry(e.children, label)) return inner;
  }
  return nullptr;
}

class SessionBusClient {
 public:
  // Connects to the given address as a bus client rather than using the process's default bus, so
  // it talks to the suite's own dbus-daemon. On failure the test records an error and m_connection
  // stays null.
  explicit SessionBusClient(const std::string& address) {
    GError* error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) {
      ADD_FAILURE() << "session bus: " << error->message;
      g_error_free(error);
    }
  }
  ~SessionBusClient() {
    if (m_connection) g_object_unref(m_connection);
  }
  bool connected() const { return m_connection != nullptr; }

  // Calls a method; null (and the error text in `why`) on failure.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const char* replyType, std::string* why = nullptr, int timeoutMs = 5000) {
    GError* error = nullptr;
    // `args` is consumed by the call. A reply not of `replyType` comes back as an error and a null
    // result; the caller owns any non-null reply.
    GVariant* reply =
        g_dbus_connection_call_sync(m_connection, name.c_str(), path.c_str(), interface, method, args,
                                    G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (error) {
      if (why) *why = error->message;
      g_error_free(error);
    }
    return reply;
  }

  // The unique bus names of process `pid`.
  std::vector<std::string> namesOf(pid_t pid) {
    std::vector<std::string> found;
    // ListNames also returns well-known names; the loop keeps only unique names, which start with
    // ':', and asks the daemon for each one's process id.
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    if (!names) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    for (const gchar* name = nullptr; g_variant_iter_loop(iter, "&s", &name);) {
      if (name[0] != ':') continue;
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!owner) continue;
      guint32 id = 0;
      g_variant_get(owner, "(u)", &id);
      if (static_cast<pid_t>(id) == pid) found.push_back(name);
      g_variant_unref(owner);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
  }

  // The object of `name` that offers the menu interface, by introspection
  // from the root (bounded in depth and count); empty if none.
  std::string menuObject(const std::string& name) {
    // A stack walk from "/": at most 200 Introspect calls and depth 8. It returns the first path
    // whose description names the dbusmenu interface.
    std::vector<std::pair<std::string, int>> pending = {{"/", 0}};
    for (int visited = 0; !pending.empty() && visited < 200; ++visited) {
      const auto [path, depth] = pending.back();
      pending.pop_back();
      GVariant* reply =
          call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)", nullptr, 1000);
      if (!reply) continue;
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      const std::string text = xml;
      g_variant_unref(reply);
      if (text.find("interface name=\"com.canonical.dbusmenu\"") != std::string::npos) return path;
      if (depth >= 8) continue;
      const std::string tag = "<node name=\"";
      // Child names are relative, so each is joined to its parent: "/" with child "a" gives "/a",
      // and "/a" with child "b" gives "/a/b"; the root case avoids "//".
      for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        const auto start = at + tag.size();
        const auto end = text.find('"', start);
        // A name with no closing quote ends the scan of this reply.
        if (end == std::string::npos) break;
        pending.push_back({(path == "/" ? "" : path) + "/" + text.substr(start, end - start), depth + 1});
      }
    }
    return {};
  }

  std::vector<Entry> layout(const std::string& name, const std::string& path) {
    // Parent id 0, depth -1 and an empty property list request the whole tree from the root with
    // all properties.
    GVariant* reply = call(name, path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return {};
    // Child 0 of the reply is the revision number and child 1 the layout; the root is only a
    // container, so its children are returned.
    GVariant* root = g_variant_get_child_value(reply, 1);
    Entry top = parseLayout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return top.children;
  }

  bool click(const std::string& name, const std::string& path, int id, std::string& why) {
    GVariant* reply = call(name, path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()", &why);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  GDBusConnection* m_connection = nullptr;
};

// A status-notifier watcher with a host registered, as a panel provides
// it: owns "org.kde.StatusNotifierWatcher" on the session bus and records
// the items that register, serving calls on a main loop of its own thread.
class FakeWatcher {
 public:
  // Waits up to 10 s for run() to report success or failure. If neither comes in time, ready()
  // stays false.
  explicit FakeWatcher(const std::string& address) {
    m_thread = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, 10s, [this] { return m_ready || m_failed; });
  }
  ~FakeWatcher() {
    // The loop belongs to the watcher's thread, so the quit is queued on its context rather than
    // called from here; the join then waits for run() to clean up.
    if (m_context) {
      g_main_context_invoke(
          m_context,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          m_loop);
    }
    if (m_thread.joinable()) m_thread.join();
  }
  bool ready() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready;
  }
  // The items registered so far: {sender's unique name, object path}.
  std::vector<std::pair<std::string, std::string>> items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  // For RegisterStatusNotifierItem it records the caller's unique name with its argument. Every
  // method, including RegisterStatusNotifierHost, gets an empty reply.
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard<std::mutex> lock(watcher->m_mutex);
      watcher->m_items.emplace_back(sender, service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Always reports a host as registered, which is what lets the program think a panel shows its
  // item. Any other name returns the item list, each as sender followed by path.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError**, gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> lock(watcher->m_mutex);
    for (const auto& [sender, path] : watcher->m_items)
      g_variant_builder_add(&builder, "s", (sender + path).c_str());
    return g_variant_builder_end(&builder);
  }

  // The new context is made thread default before connecting, so the connection dispatches calls
  // on this thread's loop. Each step runs only if the one before succeeded, and `error` holds the
  // first failure.
  void run(const std::string& address) {
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
    guint object = 0;
    GVariant* owned = nullptr;
    if (node) {
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                 nullptr, &error);
    }
    if (object != 0) {
      owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Both flags are set under the lock before notifying, so the constructor's predicate sees a
      // settled state.
      m_ready = owned != nullptr;
      m_failed = !m_ready;
      if (error) ADD_FAILURE() << "fake watcher: " << error->message;
    }
    m_changed.notify_all();
    // Runs only when the name was obtained; the destructor's quit ends it, then resources are
    // released in reverse order of creation.
    if (m_ready) g_main_loop_run(m_loop);
    if (owned) g_variant_unref(owned);
    if (error) g_error_free(error);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Popped before its last reference is dropped, so the thread no longer points at it as its
    // default context.
    g_main_context_pop_thread_default(m_context);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
  }

  std::thread m_thread;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false;
  bool m_failed = false;
  std::vector<std::pair<std::string, std::string>> m_items;
};

// The initial menu in describe's format, mirroring kInitial of the handler test.
const char* const kInitialMenu =
    "belvantor SDK 0.9.10 (off) | Web server is initializing... (off) | Examples | "
    "Web server is initializing... (off) | Configuration | - | "
    "Utilities [SDK Version Update | Web server is initializing... (off)] | - | Quit";
const char* const kRunningMenu =
    "belvantor SDK 0.9.10 (off) | belvantor Web App | Examples | Documentation | Configuration | - | "
    "Utilities [SDK Version Update | Link Firmware Update] | - | Quit";

// One virtual display and session bus for the tests of this program.
class Tray : public ::testing::Test {
 protected:
  // Runs once for the suite. Xvfb prints its display number and dbus-daemon its address on
  // standard output; the environment variables set afterwards are inherited by every program the
  // tests start.
  static void SetUpTestSuite() {
    if (!PrivateNetwork::ok) return;
    // -noreset: an X server resets when its last client leaves, and a
    // client that connects meanwhile waits for ever for the server's hello.
    // Here the program is the only client, and the next one starts as the
    // last one ends.
    display = new ChildProcess(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"});
    const std::string number = awaitLine(*display, allDigits);
    bus = new ChildProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address = awaitLine(*bus, [](const std::string& line) { return line.rfind("unix:", 0) == 0; });
    // If either line is missing, `ready` stays false and every SetUp fails, printing both
    // children's output.
    if (number.empty() || address.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    ready = true;
  }
  static void TearDownTestSuite() {
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("NO_AT_BRIDGE");
    // The bus stops before the display; each child gets 5 s after SIGTERM.
    for (ChildProcess* child : {bus, display}) {
      if (!child) continue;
      child->signal(SIGTERM);  // Xvfb removes its socket and lock file
      child->waitForExit(5s);
      delete child;
    }
  }
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(ready) << "Xvfb:\n" << display->output() << "\ndbus-daemon:\n" << bus->output();
  }

  // Static, so all tests in the suite share one display and one bus.
  static inline ChildProcess* display = nullptr;
  static inline ChildProcess* bus = nullptr;
  static inline std::string address;
  static inline bool ready = false;
};

TEST_F(Tray, MenuOnTheSessionBusSwitchesAfterThePhaseAndQuitEndsTheProgram) {
  // The watcher owns its name before the program starts, so the program finds a host and prints
  // its "shown" line instead of the no-panel warning.
  FakeWatcher panel(address);
  ASSERT_TRUE(panel.ready());
  XdgOpenRecorder opener;
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  ASSERT_TRUE(sdk.waitForOutput("Tray menu shown in the status bar.", kStartUp)) << sdk.output();

  SessionBusClient client(address);
  ASSERT_TRUE(client.connected());
  std::string name, menu;
  // The program's unique names are found by its process id, then searched for a menu; this repeats
  // for 10 s because the export may come after the printed line.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        for (const auto& candidate : client.namesOf(sdk.pid())) {
          if (!(menu = client.menuObject(candidate)).empty()) {
            name = candidate;
            return true;
          }
        }
        return false;
      },
      10s))
      << "no menu exported by the program";
  EXPECT_EQ(describe(client.layout(name, menu)), kInitialMenu);

  // After the initial phase the web app opens once and the entries switch.
  ASSERT_TRUE(testsupport::eventually([&] { return !opener.opened().empty(); }, 20s)) << sdk.output();
  // One opening is one line in the recorder.
  EXPECT_EQ(opener.opened(), program.startPage() + "\n");
  std::string shown;
  // Polled, because the menu may switch shortly after the web app opens.
  EXPECT_TRUE(testsupport::eventually([&] { return (shown = describe(client.layout(name, menu))) == kRunningMenu; }, 5s))
      << shown;
  const pid_t webServer = childRunning(sdk.pid(), "belvantor_sdk_webserver");
  EXPECT_GT(webServer, 0);

  const auto entries = client.layout(name, menu);
  const Entry* quit = findEntry(entries, "Quit");
  ASSERT_NE(quit, nullptr);
  std::string why;
  // The program may end before it answers the click.
  client.click(name, menu, quit->id, why);
  // -1 means the program had not exited after 10 s.
  const int status = sdk.waitForExit(10s);
  ASSERT_NE(status, -1) << "still running after Quit (" << why << ")\n" << sdk.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(sdk.output().find("Quit chosen, exiting."), std::string::npos) << sdk.output();
  if (webServer > 0) {
    EXPECT_NE(waitForAdopted(webServer, 10s), -1) << "the web-app server outlived the program";
  }
  EXPECT_EQ(opener.opened(), program.startPage() + "\n") << "opened once";
}

TEST_F(Tray, EndSignalsStillEndTheProgramWithATray) {
  FakeWatcher panel(address);
  ASSERT_TRUE(panel.ready());
  // Each signal gets its own program and opener, so the checks below concern that run alone.
  for (const int sig : {SIGTERM, SIGINT}) {
    XdgOpenRecorder opener;
    StagedProgram program;
    ChildProcess sdk({program.tree.binary()});
    ASSERT_TRUE(sdk.waitForOutput("Tray menu shown in the status bar.", kStartUp)) << sdk.output();
    sdk.signal(sig);
    const int status = sdk.waitForExit(10s);
    ASSERT_NE(status, -1) << sig << " did not end the program\n" << sdk.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(sdk.output().find("signal " + std::to_string(sig) + " received, exiting."), std::string::npos)
        << sdk.output();
    // Empty: the signal came before the web app opened.
    EXPECT_EQ(opener.opened(), "") << "ended before the web app opened";
  }
}

// The item a panel shows: the symbolic icon by name, with the theme folder
// of the run tree that holds it, so the panel recolours it to its theme.
TEST_F(Tray, ThePanelGetsTheSymbolicIconAndItsThemeFolder) {
  FakeWatcher panel(address);
  ASSERT_TRUE(panel.ready());
  XdgOpenRecorder opener;
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  ASSERT_TRUE(sdk.waitForOutput("Tray menu shown in the status bar.", kStartUp)) << sdk.output();
  EXPECT_EQ(sdk.output().find("No panel shows the tray menu"), std::string::npos) << sdk.output();

  ASSERT_TRUE(testsupport::eventually([&] { return !panel.items().empty(); }, 10s)) << "the item registered";
  // The first registration holds the program's unique name and the path it sent.
  const auto [sender, path] = panel.items().front();
  SessionBusClient client(address);
  ASSERT_TRUE(client.connected());
  GVariant* props = client.call(sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_NE(props, nullptr) << sender << " " << path;
  GVariant* dict = g_variant_get_child_value(props, 0);
  const char* iconName = nullptr;
  const char* themePath = nullptr;
  EXPECT_TRUE(g_variant_lookup(dict, "IconName", "&s", &iconName));
  // Both strings are borrowed from `dict`, so they are copied into std::string before it is
  // released below.
  EXPECT_TRUE(g_variant_lookup(dict, "IconThemePath", "&s", &themePath));
  const std::string name = iconName ? iconName : "";
  const std::string folder = themePath ? themePath : "";
  g_variant_unref(dict);
  g_variant_unref(props);

  EXPECT_EQ(name, "belvantor-sdk-symbolic");
  // Compared with the canonical form of the run tree's icon folder.
  EXPECT_EQ(folder, std::filesystem::canonical(program.tree.root() + "/res/icons").string());
  const std::string svg = testsupport::readTextFile(folder + "/hicolor/scalable/status/" + name + ".svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos) << "the icon is in the theme folder";

  sdk.signal(SIGTERM);
  EXPECT_NE(sdk.waitForExit(10s), -1);
}

// No panel: the menu is exported all the same, and one warning says that
// no one shows it and how the program ends.
TEST_F(Tray, WithoutAPanelOneWarningSaysHowToEndTheProgram) {
  // No FakeWatcher here, so nothing owns the watcher name on the bus.
  XdgOpenRecorder opener;
  StagedProgram program;
  ChildProcess sdk({program.tree.binary()});
  const std::string warning =
      "[warning] No panel shows the tray menu: there is no status-notifier host on the session bus. Ctrl-C or "
      "SIGTERM stop the program.";
  ASSERT_TRUE(sdk.waitForOutput(warning, kStartUp)) << sdk.output();
  sdk.signal(SIGTERM);
  ASSERT_NE(sdk.waitForExit(10s), -1);
  // The "shown" line never appears when no host is found.
  EXPECT_EQ(sdk.output().find("Tray menu shown in the status bar."), std::string::npos) << sdk.output();
  const auto first = sdk.output().find("No panel shows the tray menu");
  // Searching again after the first occurrence must find nothing.
  EXPECT_EQ(sdk.output().find("No panel shows the tray menu", first + 1), std::string::npos) << "said once";
}

}  // namespace
