// The updater end to end against a loopback HTTPS update server (a CA made at test time), keys
// and signatures made by minisign, and an install folder in a temporary place.
#include "updater/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "livekit_test/test_pki.h"
#include "support/stub_homeserver.h"
#include "update_fixture.h"
#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::updater {
namespace {

namespace fs = std::filesystem;
namespace text = config::updater_text;
using nlohmann::json;
using zorv_test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// package() writes the same identifier out as plain text in its install.json, so a change here has
// to be made there too.
constexpr std::string_view kIdentifier = "app.zorv.client";

// The trusted CA goes where OpenSSL's default paths look, before the first fetch.
class TrustedCa : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = livekit_test::TestPki::generate();
    // The process id in the name keeps two test runs at the same time from overwriting or removing
    // each other's certificate.
    file = fs::temp_directory_path() / ("zorv-updater-ca-" + std::to_string(::getpid()) + ".pem");
    zorv_test::write_text(file, pki.ca_certificate_pem);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  void TearDown() override { fs::remove(file); }
  livekit_test::TestPki pki;
  fs::path file;
};
// Registered while statics are initialised, so that googletest runs its SetUp before it builds the
// first fixture. The fixture's server_ initialiser reads ca->pki and depends on that order.
// Googletest owns the object and deletes it, so nothing here may free it.
auto* const ca = static_cast<TrustedCa*>(::testing::AddGlobalTestEnvironment(new TrustedCa));

// A fixture that holds the update server's answers in plain members. The stub reads them when a
// request comes in, so a test changes what the updater sees by assigning package_bytes_, manifest_
// or manifest_status_ between two calls.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-updater-" + std::to_string(::getpid()));
    // Tests of one process run one after another in the same path, so whatever an earlier run left
    // there has to go first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "opt");
    key_ = zorv_test::MinisignKey::make(root_, "publisher");
    zorv_test::make_install_folder(folder(), std::string(kIdentifier), "old");
    package("new");
    // The order of this setup matters: package() signs with key_, and the manifest then carries
    // the signature_ that package() has just stored.
    set_manifest("0.7.18", signature_);
  }
  void TearDown() override {
    ::umount2((root_ / "small").c_str(), MNT_DETACH);  // left mounted by a test that stopped early
    // The unmount has to come before this, because a folder that is still a mount point cannot be
    // removed.
    fs::remove_all(root_);
  }

  fs::path folder() const { return root_ / "opt/zorv"; }
  std::string installed() const { return zorv_test::read_text(folder() / "bin/zorv"); }
  // Lists the names in the install folder's parent. Comparing the list with just "zorv" also
  // catches a working folder or a backup that an install left beside the program.
  std::vector<std::string> beside_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "opt")) names.push_back(e.path().filename().string());
    return names;
  }

  // The served package: an install folder whose program prints `text`, signed by the publisher.
  void package(const std::string& text, std::vector<ArchiveEntry> extra = {}) {
    std::vector<ArchiveEntry> entries = {
        {Kind::Folder, "./", "", 0755},
        {Kind::Folder, "./bin", "", 0755},
        {Kind::File, "./bin/zorv", "#!/bin/sh\necho '" + text + "'\n", 0755},
        {Kind::File, "./install.json", "{\"identifier\": \"app.zorv.client\"}", 0644}};
    // Extra entries go after the four good ones, so a bad one is met when the others have already
    // been read.
    entries.insert(entries.end(), extra.begin(), extra.end());
    package_bytes_ = zorv_test::make_archive(entries);
    zorv_test::write_text(root_ / "package.tar.gz", package_bytes_);
    // The signature covers the file on disk, while the server sends package_bytes_ from memory. A
    // test can therefore damage the served bytes and leave the signature as it was. The manifest
    // is not touched here: after another package(), set_manifest() must be called with the new
    // signature_.
    signature_ = key_.sign(root_ / "package.tar.gz");
  }

  // Rebuilds the whole manifest. Without a signature the field is left out altogether, which is
  // different from an empty one. The entry stands under the running platform's own key, so the
  // updater finds it wherever the test is built.
  void set_manifest(const std::string& version, std::optional<std::string> signature) {
    json entry{{"url", "https://localhost:" + std::to_string(server_.port()) + "/zorv.tar.gz"}};
    if (signature) entry["signature"] = *signature;
    manifest_ = json{{"version", version},
                     {"notes", "Faster calls"},
                     {"pub_date", "2026-12-18T12:00:00Z"},
                     {"platforms", {{update_platform_key(), entry}}}}
                    .dump();
  }

  Updater make_updater(std::optional<json> endpoints = std::nullopt, fs::path program = {},
                       const std::function<void(UpdaterOptions&)>& adjust = {}) {
    // No `endpoints` argument means the stub's own manifest address, while an empty JSON array is
    // passed on as it is and stands for a setting without endpoints.
    UpdaterOptions options{.settings = {{"endpoints", endpoints ? *endpoints : json::array({endpoint()})},
                                        {"pubkey", key_.pubkey_setting},
                                        {"windows", {{"installMode", "passive"}}}},
                           .current_version = "0.7.17",
                           .identifier = std::string(kIdentifier),
                           .program = program.empty() ? folder() / "bin/zorv" : program};
    // Runs last, so a test can override what was filled in above, such as the limits or the
    // download folder.
    if (adjust) adjust(options);
    return Updater(std::move(options));
  }
  std::string endpoint() const { return "https://localhost:" + std::to_string(server_.port()) + "/latest.json"; }

  bool package_was_fetched() {
    // The request list belongs to this test's own server, so fetches made by other tests do not
    // count.
    for (const auto& r : server_.requests())
      if (r.target == "/zorv.tar.gz") return true;
    return false;
  }

  fs::path root_;
  zorv_test::MinisignKey key_;
  std::string package_bytes_, signature_, manifest_;
  // Without a value the manifest is answered with status 200.
  std::optional<unsigned> manifest_status_;
  // Declared last on purpose: the handler uses the members above through `this`, so they must be
  // built before the server and destroyed after it.
  zorv_test::StubHomeserver server_{zorv_test::StubTls{ca->pki.server_certificate_pem, ca->pki.server_key_pem},
                                    [this](const zorv_test::StubRequest& r) {
                                      if (r.target == "/latest.json")
                                        return zorv_test::StubAnswer{.status = manifest_status_.value_or(200),
                                                                     .content_type = "application/json",
                                                                     .body = manifest_};
                                      if (r.target == "/zorv.tar.gz")
                                        return zorv_test::StubAnswer{.status = 200,
                                                                     .content_type = "application/gzip",
                                                                     .body = package_bytes_};
                                      return zorv_test::StubAnswer{.status = 404, .body = "not here"};
                                    }};
};

TEST_F(UpdaterTest, CheckFindsANewerVersionAndNoneForTheSameOrAnOlderOneOrANoContentAnswer) {
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  const auto& update = **found;
  EXPECT_EQ(update["version"], "0.7.18");
  EXPECT_EQ(update["currentVersion"], "0.7.17");
  EXPECT_EQ(update["body"], "Faster calls");
  EXPECT_EQ(update["date"], "2026-12-18T12:00:00Z");
  EXPECT_EQ(update["rawJson"]["version"], "0.7.18");
  EXPECT_TRUE(update["rid"].is_number_unsigned());
  // An equal version, an older one and a pre-release: by semantic versioning 0.7.17-rc.1 comes
  // before 0.7.17, so it is no update for a program that is already at 0.7.17.
  for (const char* version : {"0.7.17", "0.7.16", "0.7.17-rc.1"}) {
    set_manifest(version, signature_);
    auto none = updater.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << version;
  }
  // An update server that chooses per asking version answers "204 No Content" when it has nothing.
  manifest_ = "";
  // The body is empty as well, which would be an unreadable manifest if it were parsed. The check
  // succeeds only because the status is looked at before the body.
  manifest_status_ = 204;
  auto none = updater.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterTest, DownloadAndInstallReplaceTheFolderWithProgress) {
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  std::vector<json> events;
  auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [&](const json& e) { events.push_back(e); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'new'\n");
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"});
  // Started, at least one Progress and Finished. This package is far smaller than the updater's
  // progress step, so its bytes are reported by the remainder event sent after the transfer.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package_bytes_.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // Leaves out the first and the last event, which carry no chunkLength. Writing i + 1 < size()
  // instead of i < size() - 1 avoids an unsigned wrap on an empty list.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(sum, package_bytes_.size());
}

TEST_F(UpdaterTest, FailuresGiveTheUpdatersTextsAndLeaveTheProgramAsItWas) {
  // The publisher's signature file with its trusted comment altered: the global signature fails.
  auto signature_file = zorv_test::read_text(root_ / "package.tar.gz.minisig");
  // The leading newline matters: the file's first line begins with "untrusted comment: ", which
  // holds the same words without it.
  const auto at = signature_file.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 18 characters long, newline included, so the "x" becomes the first
  // character of the comment itself.
  signature_file.insert(at + 18, "x");
  const auto damaged_signature = zorv_test::base64_of(signature_file);
  const auto stranger = zorv_test::MinisignKey::make(root_, "stranger");
  const auto stranger_signature = stranger.sign(root_ / "package.tar.gz");
  // `arrange` changes the served answers just before the updater is made; `endpoints` replaces the
  // stub's address where the failure lies in the settings or the connection.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::optional<json> endpoints;
    std::string error;
  };
  const std::string good_manifest = manifest_;
  // The damaged package differs from the signed one in a single bit in its middle. Its length is
  // unchanged, so the signature alone can tell them apart.
  const Case cases[] = {
      {"no endpoint", [] {}, json::array(), std::string(text::kNoEndpoints)},
      {"manifest missing", [&] { manifest_status_ = 404; }, std::nullopt, std::string(text::kBadRelease)},
      {"manifest unreadable", [&] { manifest_ = "<html>maintenance</html>"; }, std::nullopt, std::string(text::kBadRelease)},
      {"endpoint unreachable", [] {}, json::array({"https://127.0.0.1:1/latest.json"}), std::string(text::kBadRelease)},
      {"no signature", [&] { set_manifest("0.7.18", std::nullopt); }, std::nullopt, std::string(text::kNoSignature)},
      {"another key", [&] { set_manifest("0.7.18", stranger_signature); }, std::nullopt, std::string(text::kOtherKey)},
      {"damaged signature", [&] { set_manifest("0.7.18", damaged_signature); }, std::nullopt,
       std::string(text::kBadSignature)},
      {"damaged package", [&] { package_bytes_[package_bytes_.size() / 2] ^= 0x01; }, std::nullopt,
       std::string(text::kBadSignature)},
  };
  const auto good_package = package_bytes_;
  for (const auto& c : cases) {
    // Cases alter the shared members, so the good answers are put back before the next one.
    // Otherwise the 404 of "manifest missing" would decide the cases after it too.
    manifest_ = good_manifest;
    manifest_status_.reset();
    package_bytes_ = good_package;
    c.arrange();
    auto updater = make_updater(c.endpoints);
    std::string error;
    // Some cases fail in check() and others not before the package is there. The error is taken
    // from whichever step fails first, and the later expectations hold for both.
    if (auto found = updater.check(); !found) {
      error = found.error();
    } else {
      ASSERT_TRUE(*found) << c.what;
      auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [](const json&) {});
      ASSERT_FALSE(done) << c.what;
      error = done.error();
    }
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n") << c.what;
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"}) << c.what;
  }
}

// A file system of `bytes` at `folder`, seen by this thread alone (in a mount namespace of its
// own): the download folder of a machine whose space is nearly used up.
bool mount_small_folder(const fs::path& folder, std::size_t bytes) {
  // Done once per process, by the first thread that calls this, as the namespace then stays.
  // Making the mounts private keeps the later tmpfs from spreading to the rest of the machine.
  // Both calls need privileges, and without them the function returns false.
  static const bool own_namespace =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own_namespace && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) == 0;
}

TEST_F(UpdaterTest, APackageOverTheCapOrOverTheFreeSpaceIsRefusedBeforeItIsKept) {
  // Signed and whole: only its size is wrong. Random bytes, so that it stays as large packed.
  std::string blob(1 << 20, '\0');
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& c : blob) c = static_cast<char>(random());
  package("new", {{Kind::File, "./bin/blob", blob, 0644}});
  set_manifest("0.7.18", signature_);
  const auto size = package_bytes_.size();
  // Confirms that gzip did not shrink the blob: the package must stay above 1 MiB to be larger
  // than the small folder mounted next.
  ASSERT_GT(size, blob.size());
  const auto small = root_ / "small";
  fs::create_directories(small);
  // 384 << 10 is 393216 bytes or 0.375 MiB, which the error text rounds to the "0.4 MiB free"
  // expected below.
  if (!mount_small_folder(small, 384 << 10)) GTEST_SKIP() << "a file system cannot be mounted here (not root)";
  // The cap is one byte below the package's size, the closest cap that still has to refuse it. In
  // the second case the usual cap stays and just the folder is too small.
  struct Case {
    std::string what;
    std::function<void(UpdaterOptions&)> adjust;
    std::string error;
  } cases[] = {
      {"over the cap", [&](UpdaterOptions& o) { o.package_limits.largest_body = size - 1; },
       fmt::format("the update could not be downloaded: the answer is larger than {} bytes", size - 1)},
      {"over the free space", [&](UpdaterOptions& o) { o.download_folder = small; },
       fmt::format("the update could not be downloaded: there is not enough free space for it in {}: {:.1f} MiB "
                   "needed, 0.4 MiB free",
                   small.string(), static_cast<double>(size) / (1 << 20))},
  };
  for (const auto& c : cases) {
    auto updater = make_updater(std::nullopt, {}, c.adjust);
    auto found = updater.check();
    ASSERT_TRUE(found && *found) << c.what;
    std::vector<json> events;
    auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [&](const json& e) { events.push_back(e); });
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.error) << c.what;
    // An empty list shows that the refusal came before the Started event, so a page showing
    // progress never sees a download begin.
    EXPECT_EQ(events, std::vector<json>{}) << c.what << ": nothing was started";
    EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n") << c.what;
  }
  // With room for it there, the same package is taken.
  ASSERT_EQ(::umount(small.c_str()), 0);
  // A fresh file system of 4 MiB, well above the package's size of a little over 1 MiB.
  ASSERT_TRUE(mount_small_folder(small, 4 << 20));
  auto updater = make_updater(std::nullopt, {}, [&](UpdaterOptions& o) { o.download_folder = small; });
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [](const json&) {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'new'\n");
  // A plain unmount fails while a file on it is open. As the updater still exists here, success
  // also shows that it let go of the package after installing it.
  EXPECT_EQ(::umount(small.c_str()), 0);
}

// The signature is good, so the refusal has to come from the unpacking. The bad entry is the last
// one, which means that part of the package was already written and has to be cleaned up.
TEST_F(UpdaterTest, AHostilePackageIsRefusedEvenWhenSigned) {
  package("new", {{Kind::File, "../escaped", "x"}});
  set_manifest("0.7.18", signature_);
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [](const json&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the update could not be installed: the package holds a path that leaves its folder");
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n");
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"});
}

TEST_F(UpdaterTest, APackageThatIsNotTheProgramsFolderIsRefused) {
  package_bytes_ = zorv_test::make_archive({{Kind::File, "README", "hello"}});
  zorv_test::write_text(root_ / "package.tar.gz", package_bytes_);
  // Signed directly rather than through package(), which would add the entries of a real install
  // folder. The archive is sound and unpacks, and it is refused for what it lacks.
  set_manifest("0.7.18", key_.sign(root_ / "package.tar.gz"));
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto done = updater.download_and_install((**found)["rid"].get<std::uint64_t>(), [](const json&) {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("the update could not be installed: the package is not an install folder")) << done.error();
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n");
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"});
}

// Descriptors of this process open on a file in `folder` (a file with no name shows as
// "<folder>/#<inode> (deleted)").
int open_in(const fs::path& folder) {
  int open = 0;
  std::error_code ec;
  // If the listing cannot be opened, the loop does not run and the result is 0, which the test's
  // expectation of exactly 1 would reveal.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    // The kernel reports resolved paths, so `folder` must be given without symbolic links to
    // match. Files in its subfolders are not counted.
    if (!ec && target.parent_path() == folder) ++open;
  }
  return open;
}

TEST_F(UpdaterTest, AVerifiedPackageThatFailsToInstallIsLetGoAtOnce) {
  const auto downloads = root_ / "downloads";
  fs::create_directories(downloads);
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> package;
  } cases[] = {
      {"a path that leaves its folder", {{Kind::Folder, "./", "", 0755}, {Kind::File, "../escaped", "x", 0644}}},
      {"not an install folder", {{Kind::File, "README", "hello", 0644}}},
  };
  for (const auto& c : cases) {
    package_bytes_ = zorv_test::make_archive(c.package);
    zorv_test::write_text(root_ / "package.tar.gz", package_bytes_);
    set_manifest("0.7.18", key_.sign(root_ / "package.tar.gz"));
    // One updater serves all twelve rounds of a case. Each check() adds another pending update to
    // it, so packages that were kept would pile up as open descriptors.
    auto updater = make_updater(std::nullopt, {}, [&](UpdaterOptions& o) { o.download_folder = downloads; });
    // A dozen such updates, each verified and refused by the install.
    for (int i = 0; i < 12; ++i) {
      auto found = updater.check();
      ASSERT_TRUE(found && *found) << c.what;
      const auto rid = (**found)["rid"].get<std::uint64_t>();
      ASSERT_TRUE(updater.download(rid, [](const json&) {})) << c.what;
      EXPECT_EQ(open_in(downloads), 1) << c.what << ": the verified package is kept until it is installed";
      auto done = updater.install(rid);
      ASSERT_FALSE(done) << c.what;
      EXPECT_TRUE(done.error().starts_with("the update could not be installed: ")) << done.error();
      EXPECT_EQ(open_in(downloads), 0) << c.what << ": the package is still open after its install failed";
      // The rid is still known after the failed install, but its package is gone, so another try
      // needs a new download.
      EXPECT_EQ(updater.install(rid).error(), "the update has not been downloaded") << c.what;
    }
    EXPECT_TRUE(fs::is_empty(downloads)) << c.what;
    EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n") << c.what;
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"}) << c.what;
  }
}

TEST_F(UpdaterTest, AProgramRunFromABuildTreeIsOfferedNoUpdateAndDownloadsNothing) {
  fs::create_directories(root_ / "build/src");
  zorv_test::write_text(root_ / "build/src/zorv", "#!/bin/sh\n");
  fs::permissions(root_ / "build/src/zorv", fs::perms(0755));
  // Nothing around build/src marks an install folder, although the manifest does offer a newer
  // version. The expected result is an empty success rather than an error.
  auto updater = make_updater(std::nullopt, root_ / "build/src/zorv");
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
  EXPECT_FALSE(package_was_fetched());
  EXPECT_EQ(zorv_test::read_text(root_ / "build/src/zorv"), "#!/bin/sh\n");
}

TEST_F(UpdaterTest, AnInstallFolderThatIsNoLongerOneRefusesToInstallAndDownloadsNothing) {
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  const auto rid = (**found)["rid"].get<std::uint64_t>();
  const auto marker = zorv_test::read_text(folder() / "install.json");
  // Removed after check(), so the update is already on offer when the folder stops being an
  // install folder.
  fs::remove(folder() / "install.json");
  const std::string refused = "this program cannot update itself: it was not installed from an update package (" +
                              folder().string() + " has no install.json)";
  auto done = updater.download_and_install(rid, [](const json&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), refused);
  EXPECT_FALSE(package_was_fetched());
  // download() by itself does not look at the install folder, so it succeeds here. install() does
  // look, before it touches the package.
  ASSERT_TRUE(updater.download(rid, [](const json&) {}));
  auto installed_now = updater.install(rid);
  ASSERT_FALSE(installed_now);
  EXPECT_EQ(installed_now.error(), refused);
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n");
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"});
  zorv_test::write_text(folder() / "install.json", marker);
  // The refused install kept the downloaded package, so putting the marker back is enough and no
  // second download is made.
  EXPECT_TRUE(updater.install(rid));
}

TEST_F(UpdaterTest, LeftoversOfAnInstallCutShortAreRemovedByTheNext) {
  // Stands in for the working folder of an install that was interrupted; it lies beside the
  // install folder, where beside_folder() would list it.
  fs::create_directories(root_ / "opt/.zorv.update-0123456789abcdef/bin");
  auto updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  const auto rid = (**found)["rid"].get<std::uint64_t>();
  ASSERT_TRUE(updater.download(rid, [](const json&) {}));
  // Downloading alone must leave the installed program unchanged.
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'old'\n");
  ASSERT_TRUE(updater.install(rid));
  EXPECT_EQ(installed(), "#!/bin/sh\necho 'new'\n");
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"zorv"});
}

}  // namespace
}  // namespace zorv_lib::updater
