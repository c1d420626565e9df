// A Secret Service on the test's session bus that never answers a store, as a desktop keyring
// does while its unlock prompt waits for someone who is not there: CreateItem hands out a prompt
// whose Completed signal never comes. Lookups find nothing and deletes remove nothing, at once.
//
// It tells what it was asked on its standard output, one line each: "ready" once it owns the
// service's name, "store held" for every store it holds, "prompt dismissed" when a caller gives
// up on a prompt. Runs until it is ended by a signal.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so on_call() sees only methods listed
// here, with arguments of the listed types. A new method needs an entry here as well as a branch
// there.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";
constexpr const char* kPromptPrefix = "/org/freedesktop/secrets/prompt/p";

// Parsed once in main() before the loop runs; serve() looks interfaces up in it by name. The
// callbacks run on the main loop's thread, so neither this nor the counter needs a lock.
GDBusNodeInfo* node = nullptr;
int prompts = 0;

// Standard output sent to a file is fully buffered. Without the flush a line would stay in memory,
// unseen by a test reading the log and lost when a signal ends the program.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void serve(GDBusConnection* connection, const char* path, const char* interface);

GVariant* no_objects() { return g_variant_new_objv(nullptr, 0); }

// Picks the answer by interface, then by method. Each path must answer the invocation exactly
// once, since the return functions also give up its reference.
void on_call(GDBusConnection* connection, const char*, const char* path, const char* interface,
             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (g_str_equal(interface, "org.freedesktop.Secret.Service")) {
    if (name == "OpenSession") {
      const char* algorithm = nullptr;
      GVariant* input = nullptr;
      // "&s" only borrows the text from parameters, while "v" hands out a new reference that has
      // to be released.
      g_variant_get(parameters, "(&sv)", &algorithm, &input);
      g_variant_unref(input);
      // Only the plain transfer: callers fall back to it when the service refuses the others.
      if (!g_str_equal(algorithm, "plain"))
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                          "only plain sessions here");
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
    }
    // The two lists are the unlocked and the locked matches. With both empty, a caller has nothing
    // to read, unlock or delete.
    if (name == "SearchItems")
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", no_objects(), no_objects()));
    // The alias asked for is not looked at: each one leads to the login collection.
    if (name == "ReadAlias")
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollectionPath));
  }
  if (g_str_equal(interface, "org.freedesktop.Secret.Collection")) {
    if (name == "CreateItem") {
      // Each store gets a path of its own, ending in p1, then p2, because registering the same
      // interface twice on one path fails and serve() would end the program.
      const std::string prompt = kPromptPrefix + std::to_string(++prompts);
      // The prompt has to exist before the reply names it, as the caller may call it straight
      // away.
      serve(connection, prompt.c_str(), "org.freedesktop.Secret.Prompt");
      say("store held");
      // "/" stands for no item: nothing was created, and the caller is to go through the prompt at
      // the second path.
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", prompt.c_str()));
    }
    if (name == "SearchItems") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", no_objects()));
  }
  if (g_str_equal(interface, "org.freedesktop.Secret.Prompt")) {
    // Prompt: shown, and never answered. Dismiss: the caller gave up; the prompt goes.
    if (name == "Prompt") return g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Dismiss") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The leading TRUE means dismissed, so a caller still listening for Completed learns that
      // its store was not carried out.
      g_dbus_connection_emit_signal(connection, nullptr, path, interface, "Completed",
                                    g_variant_new("(bv)", TRUE, g_variant_new_object_path("/")), nullptr);
      say("prompt dismissed");
      return;
    }
  }
  if (g_str_equal(interface, "org.freedesktop.Secret.Session") && name == "Close")
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  // Whatever has no branch above gets an error at once instead of leaving the caller to its
  // timeout.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// The four names handled are the ones kIntrospection declares, and GDBus refuses others before
// calling this. Locked is false, in keeping with a service that offers no Unlock method.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "Collections") {
    const char* collections[] = {kCollectionPath, nullptr};
    return g_variant_new_objv(collections, 1);
  }
  if (name == "Items") return no_objects();
  if (name == "Label") return g_variant_new_string("Login");
  if (name == "Locked") return g_variant_new_boolean(FALSE);
  return nullptr;
}

// Shared by all the objects served. There is no setter because the declared properties are
// read-only.
const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};

// A failed registration ends the program, so it never goes on with only some of its objects in
// place.
void serve(GDBusConnection* connection, const char* path, const char* interface) {
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(connection, path, g_dbus_node_info_lookup_interface(node, interface), &vtable,
                                         nullptr, nullptr, &error)) {
    std::fprintf(stderr, "%s could not be served: %s\n", path, error->message);
    std::exit(1);
  }
}

void on_name(GDBusConnection*, const char*, gpointer) { say("ready"); }

// Also called when no bus connection could be made, so the program ends instead of idling without
// a name.
void on_name_lost(GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

// GDBus calls this before it requests the name. Whoever waits for the name to have an owner
// therefore finds the objects already registered.
void on_bus(GDBusConnection* connection, const char*, gpointer) {
  serve(connection, kServicePath, "org.freedesktop.Secret.Service");
  serve(connection, kCollectionPath, "org.freedesktop.Secret.Collection");
  // The same collection under its alias path, for callers that address the default collection
  // without asking ReadAlias first.
  serve(connection, kDefaultAliasPath, "org.freedesktop.Secret.Collection");
  // OpenSession gives this one path to every caller, so registering it once is enough.
  serve(connection, kSessionPath, "org.freedesktop.Secret.Session");
}

}  // namespace

int main() {
  node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, loop, nullptr);
  // Returns only after on_name_lost() quits the loop, so reaching the end is a failure and the
  // exit code is 1.
  g_main_loop_run(loop);
  return 1;
}
