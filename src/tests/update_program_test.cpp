// The updater through the whole program: a program installed by the packaging script in a
// temporary folder, a loopback HTTPS update server with a CA made at test time, and packages
// signed by Debian's minisign. The page's own update flow drives the install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "livekit_test/test_pki.h"
#include "program_harness.h"
#include "support/stub_homeserver.h"
#include "update_fixture.h"
#include "updater/install_folder.h"
#include "updater/release_manifest.h"
#include "zorv_lib/config/update_signature.h"
#include "zorv_test/eventually.h"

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
  std::string hostile_package, hostile_signature;  // signed by the publisher, with a path out of its folder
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

    using Kind = zorv_test::ArchiveEntry::Kind;
    release->hostile_package = zorv_test::make_archive({{Kind::Folder, "./", "", 0755},
                                                        {Kind::Folder, "./bin", "", 0755},
                                                        {Kind::File, "./bin/zorv", "#!/bin/sh\n", 0755},
                                                        {Kind::File, "./install.json", R"({"identifier": "app.zorv.client"})"},
                                                        {Kind::File, "../escaped", "x"}});
    const auto hostile = release->folder / "hostile.tar.gz";
    zorv_test::write_text(hostile, release->hostile_package);
    release->hostile_signature = release->publisher.sign(hostile);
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
                      if (r.target == "/zorv.tar.gz") return zorv_test::StubAnswer{.status = 200, .body = package()};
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
    return Json{{"version", version_},
                {"notes", "Faster calls"},
                {"pub_date", "2026-12-18T12:00:00Z"},
                {"platforms", {{zorv_lib::updater::update_platform_key(), package}}}}
        .dump();
  }
  const std::string& package() {
    std::lock_guard lock(mutex_);
    return *package_;
  }
  // The manifest offers `version` (the package stays the 0.7.18 one).
  void offer_version(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  // The hostile package, signed by the publisher, is served.
  void serve_hostile_package() {
    sign_with(release->hostile_signature);
    std::lock_guard lock(mutex_);
    package_ = &release->hostile_package;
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

  void kill_during_install_then_install(const std::function<bool()>& moment, bool leaves_new_folder);
  bool unpacking() const;

  std::optional<zorv_test::StubHomeserver> server_;
  ino_t installed_inode_ = 0;
  std::mutex mutex_;
  std::optional<std::string> signature_;      // guarded by mutex_
  std::optional<std::string> manifest_body_;  // guarded by mutex_; served instead of the manifest
  std::string version_ = "0.7.18";            // guarded by mutex_
  const std::string* package_ = &release->package;  // guarded by mutex_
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
  (void)zorv_test::eventually([&] { return (now = programs_of(root_)).size() == 1; }, 20s, 100ms);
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
      Json{{"version", "0.7.18"},
           {"platforms", {{zorv_lib::updater::update_platform_key(), {{"url", "https://localhost:1/zorv.tar.gz"}}}}}}
          .dump();
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {[&] { serve_manifest("<html>maintenance</html>"); }, "Could not fetch a valid release JSON from the remote"},
      {[&] { serve_manifest(no_signature); }, "the `signature` field was not set on the updater response"},
      {[&] { sign_with(release->damaged_signature); }, "The signature verification failed"},
      {[&] { sign_with(release->stranger_signature); }, "The signature was created with a different key than the one provided"},
      {[&] { serve_hostile_package(); }, "the update could not be installed: the package holds a path that leaves its folder"},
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
  EXPECT_FALSE(fs::exists(install_folder().parent_path().parent_path() / "escaped"));
  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.7.17"}}));
}

// Kills the program once `moment` holds during the install the page started, starts it again
// and installs an even newer offer: the program starts, and that install leaves the folder alone
// with no leftover of the one cut short.
void UpdateProgram::kill_during_install_then_install(const std::function<bool()>& moment, bool leaves_new_folder) {
  EndPrograms end_programs{root_};
  open_page();
  ASSERT_EQ(notice_title("Zorv 0.7.18 is ready"), "Zorv 0.7.18 is ready");
  press("Restart");
  ASSERT_TRUE(zorv_test::eventually(moment, 60s)) << "the install did not get there";
  ::kill(first_, SIGKILL);
  ASSERT_TRUE(wait_first(10s));
  page_.reset();

  // Whatever the moment, the folder holds a whole program that starts.
  open_page();
  auto version = invoke("plugin:app|version");
  EXPECT_TRUE(version == Json({{"ok", "0.7.17"}}) || version == Json({{"ok", "0.7.18"}})) << version.dump();
  // Killed before the swap, an unpacking install leaves its new folder behind for the next one.
  if (leaves_new_folder && version == Json({{"ok", "0.7.17"}})) {
    EXPECT_TRUE(unpacking());
  }

  offer_version("0.7.19");
  auto found = invoke("plugin:updater|check");
  ASSERT_TRUE(found["ok"].is_object()) << found.dump();
  EXPECT_EQ(invoke("plugin:updater|download_and_install", fmt::format("{{rid: {}}}", found["ok"]["rid"].dump())),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(beside_install_folder(), std::vector<std::string>{"zorv"});
}

bool UpdateProgram::unpacking() const {
  for (const auto& e : fs::directory_iterator(install_folder().parent_path()))
    if (e.path().filename().string().starts_with(".zorv.update-")) return true;
  return false;
}

// The new folder appears beside the old one once the package is verified: the kill comes while
// it is being unpacked.
TEST_F(UpdateProgram, AKillWhileUnpackingLeavesAProgramThatStartsAndTheNextInstallTidiesUp) {
  kill_during_install_then_install([this] { return unpacking(); }, true);
}

// The package's request reached the server: the kill comes while it is being downloaded.
TEST_F(UpdateProgram, AKillWhileDownloadingLeavesAProgramThatStartsAndTheNextInstallTidiesUp) {
  kill_during_install_then_install([this] {
    for (const auto& r : server_->requests())
      if (r.target == "/zorv.tar.gz") return true;
    return false;
  }, false);
}

TEST_F(UpdateProgram, AProgramRunFromTheBuildTreeIsOfferedNoUpdateAndSaysWhyInItsLog) {
  program_ = ZORV_PROGRAM;
  extra_env_.push_back("ZORV_LOG=zorv_lib::updater=info");
  stderr_file_ = root_ / "stderr.txt";
  auto& page = open_page();
  // The page's own check at start: it fetches the manifest and declines the update.
  const std::string declined =
      "the update 0.7.18 is not offered: this program cannot update itself: it was not installed from an update package "
      "(it runs from ";
  for (int i = 0; i < 600 && read_file(stderr_file_).find(declined) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(read_file(stderr_file_).find(declined), std::string::npos) << read_file(stderr_file_);
  EXPECT_EQ(invoke("plugin:updater|check"), Json({{"ok", nullptr}}));
  EXPECT_EQ(page.evaluate(fmt::format("document.querySelector('{}') === null", kNotice)), true);
  for (const auto& r : server_->requests()) EXPECT_NE(r.target, "/zorv.tar.gz");
}

// What `scripts/package all` writes with a throwaway key is a release this build's updater reads,
// whose signature holds for its package, and whose package installs as the program's folder.
TEST(UpdatePackage, AllWritesAReleaseTheUpdaterReadsAndInstalls) {
  const auto root = fs::temp_directory_path() / fmt::format("zorv-update-package-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "opt");
  const auto key = zorv_test::MinisignKey::make(root, "throwaway");
  ASSERT_EQ(package_script(fmt::format("all '{}' '{}' '{}' https://updates.example/zorv/", build_dir().string(),
                                       (root / "dist").string(), key.secret_file.string())),
            0);
  std::string why;
  auto release = zorv_lib::updater::read_release(zorv_test::read_text(root / "dist/latest.json"), &why);
  ASSERT_TRUE(release) << release.error() << ": " << why;
  const auto marker = Json::parse(zorv_test::read_text(root / "dist/zorv/install.json"));
  EXPECT_EQ(release->version, marker["version"]);
  EXPECT_EQ(marker["platform"], zorv_lib::updater::update_platform_key());
  const auto name = fmt::format("zorv-{}-{}.tar.gz", release->version, zorv_lib::updater::update_platform_key());
  EXPECT_EQ(release->url, "https://updates.example/zorv/" + name);
  const auto archive = zorv_test::read_text(root / "dist" / name);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  auto public_key = zorv_lib::config::parse_update_key(key.pubkey_setting);
  ASSERT_TRUE(public_key) << public_key.error();
  auto verified = zorv_lib::config::verify_update_signature(*public_key, release->signature, bytes);
  EXPECT_TRUE(verified) << verified.error();

  const std::string identifier = marker["identifier"];
  zorv_test::make_install_folder(root / "opt/zorv", identifier, "old");
  auto installed = zorv_lib::updater::install_package({root / "opt/zorv"}, bytes, identifier);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(zorv_test::read_text(root / "opt/zorv/bin/zorv"), zorv_test::read_text(ZORV_PROGRAM));
  fs::remove_all(root);
}

}  // namespace
