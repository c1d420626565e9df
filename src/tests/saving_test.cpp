// Saving files through the real Qt save dialog into a temporary Downloads folder, and showing
// the saved file through a file manager on a private session bus (or the folder fallback).
#include "saving/saving.h"

// Before Qt, whose keyword macros clash with GIO's member names.
#include <gio/gio.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "keyring_session.h"
#include "zorv_test/eventually.h"

namespace zorv_lib::saving {
namespace {

namespace fs = std::filesystem;
using zorv_desktop::Answer;

TEST(SuggestedName, Table) {
  // Escapes are decoded before unsafe characters are replaced, so "..%2F..%2Fevil.txt" becomes
  // "../../evil.txt", each slash turns into "_" and the leading dots go, leaving "_.._evil.txt".
  // Broken escapes such as "%zz" stay as typed. Raw non-ASCII bytes in the header give the
  // fallback name, while the same letter percent-encoded is kept; an escaped byte that is not
  // UTF-8 becomes U+FFFD.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"my%20report%3A%201.pdf", "my report_ 1.pdf"},
      {"..%2F..%2Fevil.txt", "_.._evil.txt"},
      {std::nullopt, "Zorv"},
      {" . .. ", "Zorv"},
      {"caf\xc3\xa9.txt", "Zorv"},
      {"caf%C3%A9.txt", "caf\xc3\xa9.txt"},
      {"50%.txt", "50%.txt"},
      {"a%zz", "a%zz"},
      {"%22q%22%2A%3C%3E%3F%5C%7C%09x%C2%85", "_q________x_"},
      {"%ff.bin", "\xef\xbf\xbd.bin"},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(suggested_name(header), expected) << header.value_or("(none)");
}

TEST(FileBytes, Bodies) {
  // A raw body is taken as it is, even though args holds an (empty) object.
  commands::InvokeRequest raw{.command = "save_file", .args = commands::Json::object(), .body = {1, 2, 3}};
  EXPECT_EQ(file_bytes(raw).value(), (std::vector<std::uint8_t>{1, 2, 3}));
  commands::InvokeRequest empty{.command = "save_file"};
  EXPECT_TRUE(file_bytes(empty).value().empty()) << "an empty body is an empty file";
  // Without a raw body the bytes may come as a JSON array of numbers: [104, 105] is "hi".
  commands::InvokeRequest json{.command = "save_file", .args = {104, 105}};
  EXPECT_EQ(file_bytes(json).value(), (std::vector<std::uint8_t>{'h', 'i'}));
  // The braces make one-element arrays, each breaking the byte rule in its own way: above 255,
  // below 0, not whole, not a number. One bad element refuses the whole file.
  for (auto garbled : {commands::Json{300}, commands::Json{-1}, commands::Json{1.5}, commands::Json{"a"}}) {
    commands::InvokeRequest bad{.command = "save_file", .args = garbled};
    EXPECT_EQ(file_bytes(bad).error(), "the file came garbled") << garbled.dump();
  }
  // The nested braces build the object {"a": 1}. An object is not a file at all, so its error
  // differs from that of an array with bad elements.
  commands::InvokeRequest object{.command = "save_file", .args = {{"a", 1}}};
  EXPECT_EQ(file_bytes(object).error(), "no file was given");
}

// A stand-in file manager on the private bus, answering ShowItems on a thread of its own.
class FakeFileManager {
 public:
  // Returns only after the bus has granted the name or the wait has run out, so a test can call
  // ShowItems straight after construction.
  FakeFileManager() {
    thread_ = std::thread([this] {
      // Pushed before anything is registered: GDBus delivers method calls and name callbacks to
      // the context that is the thread's default at registration, and loop_ runs only this one.
      g_main_context_push_thread_default(context_);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // The "as" part allocates an iterator that has to be freed below; "&s" only borrows
            // strings from the parameters, so each URI is copied into shown_.
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            auto* me = static_cast<FakeFileManager*>(self);
            while (g_variant_iter_next(iter, "&s", &uri)) {
              std::lock_guard lock(me->mutex_);
              me->shown_.emplace_back(uri);
            }
            g_variant_iter_free(iter);
            // The reply goes out after the URIs are stored, so a caller that waits for it finds
            // them in shown(). A null value stands for an empty result.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      // The object is registered before the name is requested, so that nobody can reach the name
      // while there is no ShowItems behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // Set before the loop runs, and ready_ is set from inside that loop; whoever sees ready_
      // true therefore also sees a valid loop_.
      loop_ = g_main_loop_new(context_, FALSE);
      // Ready once the bus says the name is ours (told in this thread's loop).
      g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->ready_ = true; },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
    });
    EXPECT_TRUE(zorv_test::eventually([this] { return ready_.load(); })) << "the stand-in file manager got no name";
  }
  ~FakeFileManager() {
    // Quitting makes g_main_loop_run return on the other thread. The join has to come before the
    // unrefs, since that thread uses the loop and its context until it ends.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  // Started in the constructor's body, when mutex_ and shown_, declared after it, already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

// The session, the application and the home folder are shared by the whole suite, while each test
// registers the commands anew on its own dispatcher_.
class Saving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: home_ lies inside the session's folder, and HOME has to point there
    // before anything looks up Downloads. The teardown goes the other way, application first.
    bus_ = new zorv_platform::credentials::testing::KeyringSession(false);
    home_ = bus_->folder() / "home";
    fs::create_directories(home_ / "Downloads");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // QApplication keeps references to argc and argv, so they are static to outlive this function.
    static int argc = 1;
    static char arg0[] = "saving_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete bus_;
  }
  Saving() {
    // A posted task runs only when the main thread handles events, so a test that expects a dialog
    // has to keep spinning after invoke.
    register_commands(dispatcher_, {.post = [](std::function<void()> task) {
      QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }});
  }

  // Call it on the main thread, which runs the queued tasks here. The condition is checked once
  // more at the end, so success on the last pass still counts.
  static bool spin_until(const std::function<bool()>& done, int ms = 20'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }
  static QFileDialog* open_dialog() {
    for (auto* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
  }

  // Starts the command on a task thread, as the runtime would, and returns its answer slot.
  std::shared_ptr<std::optional<Answer>> invoke(commands::InvokeRequest request) {
    // The callback shares ownership of the slot, so a late answer from another thread still has
    // somewhere to go after the caller has given up.
    auto answer = std::make_shared<std::optional<Answer>>();
    // Built before the request is moved away, because it needs the command's name.
    commands::Responder responder(request.command, [answer](Answer a) { *answer = std::move(a); });
    dispatcher_.invoke(std::move(request), responder);
    return answer;
  }
  // Saves through the dialog: the user types `chosen` (or cancels when empty).
  Answer save(commands::InvokeRequest request, const std::string& chosen, std::string* suggested = nullptr,
              std::string* folder = nullptr) {
    // The dialog runs its own loop on the main thread: the user acts from a timer inside it.
    bool acted = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
      auto* dialog = open_dialog();
      if (!dialog || acted) return;
      // The timer keeps ticking every 50 ms; this flag keeps later ticks from acting on the dialog
      // a second time.
      acted = true;
      // Read before the chosen name overwrites the suggestion in the same field.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"); name && suggested)
        *suggested = name->text().toStdString();
      if (folder) *folder = dialog->directory().absolutePath().toStdString();
      auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
      // A dialog without the expected field is rejected as well, so that it closes instead of
      // blocking the test.
      if (chosen.empty() || !edit) {
        dialog->reject();
      } else {
        edit->setText(QString::fromStdString(chosen));
        // accept() is protected in QFileDialog but public in QDialog; being virtual, it still runs
        // the file dialog's own checks.
        static_cast<QDialog*>(dialog)->accept();
      }
    });
    user.start(50);
    auto answer = invoke(std::move(request));
    EXPECT_TRUE(spin_until([&] { return answer->has_value(); }));
    EXPECT_TRUE(acted) << "no save dialog opened";
    return answer->value_or(Answer::of_error("no answer"));
  }

  // Each task gets a thread of its own, so a save can wait for its dialog while the main thread
  // shows it.
  commands::Dispatcher dispatcher_{[](std::function<void()> task) { std::thread(std::move(task)).detach(); }};
  static inline zorv_platform::credentials::testing::KeyringSession* bus_ = nullptr;
  static inline QApplication* app_ = nullptr;
  static inline fs::path home_;
};

TEST_F(Saving, RevealBeforeAnySaveFails) {
  auto answer = invoke({.command = "reveal_saved"});
  // Nothing spins here: the answer has to be in the slot by the time invoke returns.
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->error, "nothing has been saved");
}

TEST_F(Saving, SaveThroughTheDialogThenReveal) {
  std::string suggested, folder;
  auto target = home_ / "Downloads" / "chosen.pdf";
  auto answer = save({.command = "save_file",
                      .args = commands::Json::object(),
                      .body = {'%', 'P', 'D', 'F'},
                      .headers = {{"x-zorv-filename", "my%20report%3A%201.pdf"}}},
                     "chosen.pdf", &suggested, &folder);
  ASSERT_EQ(answer.kind, Answer::Kind::Value) << answer.error;
  // The page is told the file's name only, not its folder.
  EXPECT_EQ(answer.value, "chosen.pdf");
  EXPECT_EQ(suggested, "my report_ 1.pdf");
  EXPECT_EQ(fs::path(folder), home_ / "Downloads") << "the dialog opens in Downloads";
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");

  // Cancelling changes nothing: reveal still shows the saved file.
  auto cancelled = save({.command = "save_file", .args = {104, 105}}, "");
  // Cancelling is not an error: the answer is a null value.
  EXPECT_EQ(cancelled.kind, Answer::Kind::Value);
  EXPECT_EQ(cancelled.value, nullptr);

  // Created before the reveal, so that the name already has an owner when the command looks for a
  // file manager.
  FakeFileManager manager;
  auto revealed = invoke({.command = "reveal_saved"});
  ASSERT_TRUE(revealed->has_value());
  EXPECT_EQ((*revealed)->kind, Answer::Kind::Value) << (*revealed)->error;
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file://" + target.string()}));

  fs::remove(target);
  auto gone = invoke({.command = "reveal_saved"});
  ASSERT_TRUE(gone->has_value());
  EXPECT_EQ((*gone)->kind, Answer::Kind::Error) << "a file no longer there";
}

// The dialog itself refuses a folder that does not exist, so the write error comes through its seam.
TEST_F(Saving, WriteErrorRemembersNothing) {
  commands::Dispatcher dispatcher([](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  // No widget is shown here, so the posted task can run directly on the thread that posts it.
  register_commands(dispatcher, {.post = [](std::function<void()> task) { task(); },
                                 .dialog = [](const std::string&, const std::optional<fs::path>&) {
                                   // The parent folder is never created, so opening the file fails
                                   // with the system's "No such file or directory".
                                   return std::optional(home_ / "no-such-folder" / "x.txt");
                                 }});
  auto answer = std::make_shared<std::optional<Answer>>();
  dispatcher.invoke({.command = "save_file", .args = {104, 105}},
                    commands::Responder("save_file", [answer](Answer a) { *answer = std::move(a); }));
  ASSERT_TRUE(spin_until([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->error, "No such file or directory");
  auto revealed = invoke({.command = "reveal_saved"});
  EXPECT_EQ((*revealed)->error, "nothing has been saved");
}

}  // namespace
}  // namespace zorv_lib::saving
