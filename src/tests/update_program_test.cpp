// The updater through the whole program: a program installed by the packaging script in a
// temporary folder, a loopback HTTPS update server with a CA made at test time, and packages
// signed by Debian's minisign. The page's own update flow drives the install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "livekit_test/test_pki.h"
#include "program_harness.h"
#include "support/stub_homeserver.h"
#include "update_fixture.h"

namespace {

constexpr const char* kNotice = ".zorv-update-notice";

// Made once for all cases: keys, and the package of a newer program (this build with its version
// raised to 0.7.18).
struct Release {
  fs::path folder;
  livekit_test::TestPki pki;
  fs::path ca_file;
  zorv_test::MinisignKey publisher, stranger;
  std::string package, signature, stranger_signature, damaged_signature;
};
Release* release = nullptr;

fs::path build_dir() { return fs::path(ZORV_PROGRAM).parent_path().parent_path(); }

int package_script(const std::string& arguments) {
  return zorv_test::shell(fmt::format("'{}/scripts/package' {}", ZORV_SOURCE_DIR, arguments));
}

class UpdateProgram : public Program {
 protected:
  static void SetUpTestSuite() {
    release = new Release;
    release->folder = fs::temp_directory_path() / fmt::format("zorv-update-release-{}", ::getpid());
    fs::remove_all(release->folder);
    fs::create_directories(release->folder);
    release->pki = livekit_test::TestPki::generate();
    release->ca_file = release->folder / "ca.pem";
    zorv_test::write_text(release->ca_file, release->pki.ca_certificate_pem);
    release->publisher = zorv_test::MinisignKey::make(release->folder, "publisher");
    release->stranger = zorv_test::MinisignKey::make(release->folder, "stranger");

    const auto newer = release->folder / "zorv";
    ASSERT_EQ(package_script(fmt::format("folder '{}' '{}'", build_dir().string(), newer.string())), 0);
    // The version text is in the program once; raising it makes the same build a newer program.
    auto program = zorv_test::read_text(newer / "bin/zorv");
    const std::string built("0.7.17\0", 7), raised("0.7.18\0", 7);
    const auto at = program.find(built);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(program.find(built, at + 1), std::string::npos);
    program.replace(at, built.size(), raised);
    zorv_test::write_text(newer / "bin/zorv", program);

    const auto archive = release->folder / "zorv-0.7.18-linux-x86_64.tar.gz";
    ASSERT_EQ(package_script(fmt::format("archive '{}' '{}' '{}'", newer.string(), archive.string(),
                                         release->publisher.secret_file.string())),
              0);
    release->signature = zorv_test::base64_of(zorv_test::read_text(archive.string() + ".minisig"));
    release->package = zorv_test::read_text(archive);
    // The publisher's signature with its trusted comment changed: its global signature fails.
    auto damaged = zorv_test::read_text(archive.string() + ".minisig");
    damaged.insert(damaged.find("\ntrusted comment: ") + 18, "x");
    release->damaged_signature = zorv_test::base64_of(damaged);
    release->stranger_signature = release->stranger.sign(archive);
    fs::remove_all(newer);
  }
  static void TearDownTestSuite() {
    fs::remove_all(release->folder);
    delete release;
  }

  void SetUp() override {
    Program::SetUp();
    ASSERT_EQ(package_script(fmt::format("folder '{}' '{}'", build_dir().string(), install_folder().string())), 0);
    program_ = install_folder() / "bin/zorv";
    installed_inode_ = inode(program_);
    signature_ = release->signature;
    server_.emplace(zorv_test::StubTls{release->pki.server_certificate_pem, release->pki.server_key_pem},
                    [this](const zorv_test::StubRequest& r) {
                      if (r.target == "/latest.json") return zorv_test::StubAnswer{.status = 200, .body = manifest()};
                      if (r.target == "/zorv.tar.gz") return zorv_test::StubAnswer{.status = 200, .body = release->package};
                      return zorv_test::StubAnswer{.status = 404, .body = ""};
                    });
    extra_env_ = {"SSL_CERT_FILE=" + release->ca_file.string(),
                  fmt::format("ZORV_UPDATE_ENDPOINT=https://localhost:{}/latest.json", server_->port()),
                  "ZORV_UPDATE_PUBKEY=" + release->publisher.pubkey_setting};
  }

  std::string manifest() {
    std::lock_guard lock(mutex_);
    if (manifest_body_) return *manifest_body_;
    Json package{{"url", fmt::format("https://localhost:{}/zorv.tar.gz", server_->port())}};
    if (signature_) package["signature"] = *signature_;
    return Json{{"version", "0.7.18"},
                {"notes", "Faster calls"},
                {"pub_date", "2026-12-18T12:00:00Z"},
                {"platforms", {{"linux-x86_64", package}}}}
        .dump();
  }
  // The manifest signs the package with `signature` (none: no signature field).
  void sign_with(std::optional<std::string> signature) {
    std::lock_guard lock(mutex_);
    signature_ = std::move(signature);
    manifest_body_.reset();
  }
  void serve_manifest(std::string body) {
    std::lock_guard lock(mutex_);
    manifest_body_ = std::move(body);
  }

  fs::path install_folder() const { return root_ / "opt/zorv"; }
  // What the install folder's parent holds: the folder alone once an install is over.
  std::vector<std::string> beside_install_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_folder().parent_path())) names.push_back(e.path().filename());
    return names;
  }
  static ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The update notice's title, once the page shows `expected` there.
  Json notice_title(const Json& expected, std::chrono::seconds limit = 60s) {
    return wait_for(*page_, fmt::format("document.querySelector('{} strong')?.textContent ?? null", kNotice), expected, limit);
  }
  void press(const std::string& label) {
    page_->send(fmt::format("[...document.querySelectorAll('{} button')].find((b) => b.textContent === '{}').click(); true",
                            kNotice, label));
  }

  std::optional<zorv_test::StubHomeserver> server_;
  ino_t installed_inode_ = 0;
  std::mutex mutex_;
  std::optional<std::string> signature_;      // guarded by mutex_
  std::optional<std::string> manifest_body_;  // guarded by mutex_; served instead of the manifest
};

TEST_F(UpdateProgram, ThePageInstallsTheFoundUpdateAndTheProgramRestartsIntoIt) {
  EndPrograms end_programs{root_};
  auto& page = open_page();
  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.7.17"}}));
  ASSERT_EQ(notice_title("Zorv 0.7.18 is ready"), "Zorv 0.7.18 is ready");
  page.evaluate(fmt::format(
      "window.__titles = []; new MutationObserver(() => window.__titles.push(document.querySelector('{} strong').textContent))"
      ".observe(document.querySelector('{}'), {{subtree: true, childList: true, characterData: true}}); true",
      kNotice, kNotice));
  press("Restart");
  Json titles = Json::array();
  const pid_t old = first_;
  std::optional<int> ended;
  while (!(ended = wait_first(100ms))) {
    try {
      titles = page.evaluate("window.__titles", 2s);
    } catch (const std::exception&) {
      ended = wait_first(60s);  // the old program is ending
      break;
    }
  }
  ASSERT_TRUE(ended) << "the old program did not end";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  page_.reset();
  ASSERT_FALSE(titles.empty());
  EXPECT_TRUE(titles[0].get<std::string>().starts_with("Installing Zorv 0.7.18… ")) << titles.dump();

  // The program in the folder is the package's, and it is what runs now.
  EXPECT_NE(inode(program_), installed_inode_);
  std::vector<pid_t> now;
  for (int i = 0; i < 200 && now.size() != 1; ++i, std::this_thread::sleep_for(100ms)) now = programs_of(root_);
  ASSERT_EQ(now.size(), 1u) << "the new program did not start";
  EXPECT_NE(now[0], old);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", now[0])), fs::canonical(program_));
  auto path = main_page_path();
  ASSERT_TRUE(path);
  page_.emplace(debug_port_, *path);
  EXPECT_EQ(wait_for(*page_, "typeof window.__ZORV__", "object"), "object");
  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.7.18"}}));
  // The same version is no update.
  EXPECT_EQ(invoke("plugin:updater|check"), Json({{"ok", nullptr}}));
  EXPECT_EQ(beside_install_folder(), std::vector<std::string>{"zorv"});
}

TEST_F(UpdateProgram, APackageSignedWithAnotherKeyIsRefusedAndTheProgramStays) {
  sign_with(release->stranger_signature);
  auto& page = open_page();
  ASSERT_EQ(notice_title("Zorv 0.7.18 is ready"), "Zorv 0.7.18 is ready");
  press("Restart");
  EXPECT_EQ(notice_title("The update could not be installed.", 120s), "The update could not be installed.");
  EXPECT_EQ(page.evaluate(fmt::format("[...document.querySelectorAll('{} button')].map((b) => b.textContent)", kNotice)),
            Json::array({"Try again"}));
  auto found = invoke("plugin:updater|check");
  ASSERT_TRUE(found["ok"].is_object()) << found.dump();
  EXPECT_EQ(invoke("plugin:updater|download_and_install", fmt::format("{{rid: {}}}", found["ok"]["rid"].dump())),
            Json({{"error", "The signature was created with a different key than the one provided"}}));
  EXPECT_EQ(inode(program_), installed_inode_);
  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.7.17"}}));
  EXPECT_EQ(page.evaluate("1"), 1);  // still the same program
}

TEST_F(UpdateProgram, EachFailureGivesTheUpdatersTextAndLeavesTheProgramAsItWas) {
  open_page();
  const std::string no_signature =
      Json{{"version", "0.7.18"}, {"platforms", {{"linux-x86_64", {{"url", "https://localhost:1/zorv.tar.gz"}}}}}}.dump();
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {[&] { serve_manifest("<html>maintenance</html>"); }, "Could not fetch a valid release JSON from the remote"},
      {[&] { serve_manifest(no_signature); }, "the `signature` field was not set on the updater response"},
      {[&] { sign_with(release->damaged_signature); }, "The signature verification failed"},
      {[&] { sign_with(release->stranger_signature); }, "The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto found = invoke("plugin:updater|check");
    if (found.contains("ok")) {
      ASSERT_TRUE(found["ok"].is_object()) << found.dump();
      found = invoke("plugin:updater|download_and_install", fmt::format("{{rid: {}}}", found["ok"]["rid"].dump()));
    }
    EXPECT_EQ(found, Json({{"error", c.error}}));
    EXPECT_EQ(inode(program_), installed_inode_) << c.error;
  }
  EXPECT_EQ(beside_install_folder(), std::vector<std::string>{"zorv"});
}

TEST_F(UpdateProgram, AKillDuringTheInstallLeavesAProgramThatStarts) {
  EndPrograms end_programs{root_};
  open_page();
  ASSERT_EQ(notice_title("Zorv 0.7.18 is ready"), "Zorv 0.7.18 is ready");
  press("Restart");
  // The new folder appears beside the old one once the package is verified; the kill comes while
  // it is being unpacked.
  bool unpacking = false;
  for (int i = 0; i < 6000 && !unpacking; ++i) {
    for (const auto& e : fs::directory_iterator(install_folder().parent_path()))
      unpacking |= e.path().filename().string().starts_with(".zorv.update-");
    if (!unpacking) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(unpacking) << "the install did not begin";
  ::kill(first_, SIGKILL);
  ASSERT_TRUE(wait_first(10s));
  page_.reset();

  // Whatever the moment, the folder holds a whole program that starts.
  open_page();
  auto version = invoke("plugin:app|version");
  EXPECT_TRUE(version == Json({{"ok", "0.7.17"}}) || version == Json({{"ok", "0.7.18"}})) << version.dump();
}

TEST_F(UpdateProgram, AProgramRunFromTheBuildTreeRefusesToInstall) {
  program_ = ZORV_PROGRAM;
  open_page();
  auto found = invoke("plugin:updater|check");
  ASSERT_TRUE(found["ok"].is_object()) << found.dump();
  auto refused = invoke("plugin:updater|download_and_install", fmt::format("{{rid: {}}}", found["ok"]["rid"].dump()));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "this program cannot update itself: it was not installed from an update package (it runs from "))
      << refused.dump();
  for (const auto& r : server_->requests()) EXPECT_NE(r.target, "/zorv.tar.gz");
}

}  // namespace
