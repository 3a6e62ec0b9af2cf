// The installer end to end: the real pd-setup binary, signed with a throwaway
// release key, run inside sandbox.sh against the stand-in Connector, the
// recording systemctl and a loopback bucket.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/internal.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::Shell;

// Build and source folders come from compile definitions; the release script, sandbox and fake
// systemctl are found under them.
const std::string kBuild = PD_BINARY_DIR;
const std::string kHere = std::string(PD_SOURCE_DIR) + "/testsupport/e2e";

// What one pd-setup run left: its output streams and exit status.
struct RunOut {
  std::string out, err;
  // Stays -1 when the .rc file is missing or empty.
  int rc = -1;
};

// What a sandboxed scenario left behind, read from its OUT folder.
struct Outcome {
  // The scratch folder one sandbox run used; its out/ subfolder holds what the scenario recorded.
  std::string work;
  std::string report;  // the sandbox's own failure, if any
  // Collects the .out, .err and .rc files that the scenario's run step wrote under `name`, for
  // example install.out, install.err and install.rc.
  RunOut run(const std::string& name) const {
    RunOut r;
    r.out = read(name + ".out");
    r.err = read(name + ".err");
    std::string rc = read(name + ".rc");
    r.rc = rc.empty() ? -1 : std::stoi(rc);
    return r;
  }
  std::string read(const std::string& name) const {
    std::string path = work + "/out/" + name;
    // A missing file reads as empty, so an expected empty string also passes when the file was
    // never written.
    return testing::Exists(path) ? ReadFile(path) : "";
  }
  // The placed paths with their octal modes, one per line, as the sandbox lists them.
  std::string files() const { return read("files"); }
  std::string tmpdir() const { return work + "/tmp"; }
  // Failure messages must name this folder, and the tests require it to be the only entry left in
  // TMPDIR.
  std::string logDir() const { return tmpdir() + "/pd-setup-logs"; }
};

class SetupE2E : public ::testing::Test {
 protected:
  // Builds one signed release for the whole suite with make-release.sh; every sandbox of every
  // test reuses it.
  static void SetUpTestSuite() {
    // Heap-allocated so it lives across all tests and is removed only in TearDownTestSuite.
    release_ = new ScratchDir();
    std::string out;
    int rc = Shell(kHere + "/make-release.sh " + kBuild + " " + release_->path() + " 2>&1", &out);
    ASSERT_EQ(rc, 0) << out;
    // Trailing newlines are stripped because the key is pasted inside single quotes into every
    // sandbox command as PD_SETUP_RELEASE_PUBKEY.
    pubkey_ = ReadFile(release_->path() + "/release.pub");
    while (!pubkey_.empty() && pubkey_.back() == '\n') pubkey_.pop_back();
  }
  // Deleting the ScratchDir removes the release folder and everything in it.
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }

  // The signed installer in the release's dl folder, with pd-setup.sig beside it.
  static std::string setup() { return release_->path() + "/dl/pd-setup"; }
  static std::string pkg() { return release_->path() + "/pd-conn-1.2.3.pkg"; }

  // Runs `script` in a fresh sandbox; $SETUP, $PKG and $REL name the signed
  // installer, the package and the release folder.
  Outcome sandbox(const std::string& script, const std::string& addrs = "") {
    // Each run gets its own work folder, held in works_ until the fixture dies, because the
    // returned Outcome reads files from it after sandbox() returns.
    works_.push_back(std::make_unique<ScratchDir>());
    Outcome o;
    o.work = works_.back()->path();
    testing::WriteFile(o.work + "/scenario.sh", script);
    // $SETUP, $PKG and $REL reach the script through these variables, and addrs is passed as
    // PD_E2E_ADDRS. The network case that sets it expects one https URL per address.
    std::string cmd = "PD_SETUP_RELEASE_PUBKEY='" + pubkey_ + "' SETUP='" + setup() + "' PKG='" +
                      pkg() + "' REL='" + release_->path() + "' PD_E2E_BUCKET='" +
                      release_->path() + "/bucket' PD_E2E_ADDRS='" + addrs + "' " + kHere +
                      "/sandbox.sh " + kBuild + " " + o.work + " " + o.work + "/scenario.sh 2>&1";
    // A nonzero sandbox exit is recorded as a failure, but the Outcome is still returned so the
    // per-file checks show what went wrong.
    if (int rc = Shell(cmd, &o.report); rc != 0) {
      ADD_FAILURE() << "sandbox exited with " << rc << ": " << o.report;
    }
    return o;
  }

  static ScratchDir* release_;
  static std::string pubkey_;
  std::vector<std::unique_ptr<ScratchDir>> works_;
};

ScratchDir* SetupE2E::release_ = nullptr;
std::string SetupE2E::pubkey_;

// The eight progress lines every successful install prints, in this order.
const char kSteps[] =
    "[1/8] Verifying installer integrity\n"
    "[2/8] Checking for an existing installation\n"
    "[3/8] Downloading and verifying the Storage Connector\n"
    "[4/8] Installing the Storage Connector binary\n"
    "[5/8] Registering the system service\n"
    "[6/8] Starting the service\n"
    "[7/8] Waiting for the Admin UI to answer\n"
    "[8/8] Installing the uninstaller\n";

// Builds the whole expected install stdout: the steps, the data directory, an optional Note
// paragraph, one indented line per URL and, for network access only, the certificate warning. For
// example, installed(d, {u}, false) gives the steps, the data line, one "  u" line and the
// enrollment hint.
std::string installed(const std::string& data_dir, const std::vector<std::string>& urls,
                      bool network, const std::string& note = "") {
  std::string s = std::string(kSteps) +
                  "\nThe Pendrel Storage Connector 1.2.3 is installed and running.\n"
                  "Data directory: " +
                  data_dir + "\n\n";
  if (!note.empty()) s += "Note: " + note + "\n\n";
  s += "Open the setup wizard in a browser to create the first administrator and enroll this "
       "Connector:\n";
  for (const auto& u : urls) s += "  " + u + "\n";
  if (network) {
    s += "\nThe certificate is self signed, so the browser shows a warning on first contact; "
         "that is expected.\n";
  }
  return s + "\nFor air gapped enrollment from the command line, see: pd-conn enroll --help\n";
}

// Listing after a default install: the unit file, the data folders, the binary link and the
// installer with its signature.
const char kInstalledFiles[] =
    "/etc/systemd/system/pd-conn.service 644\n"
    "/opt/Halvorn 750\n"
    "/opt/Halvorn/pd-conn 750\n"
    "/usr/local/bin/pd-conn 755\n"
    "/usr/local/bin/pd-setup 755\n"
    "/usr/local/bin/pd-setup.sig 644\n";

TEST_F(SetupE2E, InstallsFromPackageAndBucketInBothAccessModes) {
  // Local access prints one plain-http loopback URL; network access prints https for each extra
  // address, then loopback last.
  const std::string local = "http://127.0.0.1:8883/";
  const std::string loop_tls = "https://127.0.0.1:8883/";
  // The config command the Connector records between svc install and svc start for network access;
  // a custom data directory appends --datadir to it.
  const std::string web = "config web --bindto 0.0.0.0:8883 --tls selfsigned";
  struct Case {
    std::string name, pre, command, addrs;
    std::string want_out, want_record, want_files;
  };
  // Each case gives a name, a setup step, the install command and extra addresses, then the
  // expected stdout, conn.record and file listing. An empty listing skips that check. If the
  // uninstaller cannot be placed, the install still exits 0 and prints a Note, and pd-setup.sig is
  // missing from the listing.
  const Case cases[] = {
      {"local from a package", "", "$SETUP install --package $PKG", "",
       installed("/opt/Halvorn/pd-conn", {local}, false), "svc install\nsvc start\n",
       kInstalledFiles},
      {"local from the bucket", "", "$SETUP install --base-url \"$BUCKET_URL\" --access local", "",
       installed("/opt/Halvorn/pd-conn", {local}, false), "svc install\nsvc start\n",
       kInstalledFiles},
      {"network from a package", "", "$SETUP install --package $PKG --access network",
       "192.0.2.10/24 2001:db8::5/64",
       installed("/opt/Halvorn/pd-conn",
                 {"https://192.0.2.10:8883/", "https://[2001:db8::5]:8883/", loop_tls}, true),
       "svc install\n" + web + "\nsvc start\n", kInstalledFiles},
      {"network from the bucket named in the environment", "",
       "env PD_SETUP_BASE_URL=\"$BUCKET_URL/\" $SETUP install --access network", "",
       installed("/opt/Halvorn/pd-conn", {loop_tls}, true), "svc install\n" + web + "\nsvc start\n",
       kInstalledFiles},
      {"custom data directory", "", "$SETUP install --package $PKG --datadir /opt/data/pd", "",
       installed("/opt/data/pd", {local}, false), "svc install --datadir=/opt/data/pd\nsvc start\n",
       "/etc/systemd/system/pd-conn.service 644\n/opt/data 750\n/opt/data/pd 750\n"
       "/usr/local/bin/pd-conn 755\n/usr/local/bin/pd-setup 755\n"
       "/usr/local/bin/pd-setup.sig 644\n"},
      {"custom data directory, network", "",
       "$SETUP install --base-url \"$BUCKET_URL\" --datadir /opt/data/pd --access network", "",
       installed("/opt/data/pd", {loop_tls}, true),
       "svc install --datadir=/opt/data/pd\n" + web + " --datadir=/opt/data/pd\nsvc start\n", ""},
      {"started through a link; the sidecar is found beside the target",
       "mkdir links && ln -s $SETUP links/setup", "links/setup install --package $PKG", "",
       installed("/opt/Halvorn/pd-conn", {local}, false), "svc install\nsvc start\n",
       kInstalledFiles},
      {"uninstaller cannot be placed", "mkdir -p /usr/local/bin/pd-setup/blocker",
       "$SETUP install --package $PKG", "",
       installed("/opt/Halvorn/pd-conn", {local}, false,
                 "the Connector is installed and running, but the uninstaller could not be set "
                 "up: activate binary at /usr/local/bin/pd-setup: rename "
                 "/usr/local/bin/pd-setup.incoming /usr/local/bin/pd-setup: is a directory"),
       "svc install\nsvc start\n",
       "/etc/systemd/system/pd-conn.service 644\n/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n"
       "/usr/local/bin/pd-conn 755\n/usr/local/bin/pd-setup 755\n"
       "/usr/local/bin/pd-setup/blocker 755\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenario runs the setup step, then the command under the name install, then stores
    // checksums of the installed pd-setup, its signature and pd-conn in $OUT/sums.
    Outcome o = sandbox(c.pre + "\nrun install " + c.command +
                            "\nsha256sum /usr/local/bin/pd-setup /usr/local/bin/pd-setup.sig "
                            "/usr/local/bin/pd-conn > $OUT/sums 2>/dev/null\n",
                        c.addrs);
    RunOut r = o.run("install");
    EXPECT_EQ(r.err, "");
    // A successful install must exit 0 with nothing on stderr, whatever the case.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(o.read("conn.record"), c.want_record);
    if (!c.want_files.empty()) {
      EXPECT_EQ(o.files(), c.want_files);
    }
    // pd-setup-logs must be the only entry in TMPDIR, so nothing staged during the install was
    // left there.
    EXPECT_EQ(o.read("tmpdir"), "pd-setup-logs\n");
    // Only cases with the default layout placed both the installer and its signature, so only
    // their checksums are compared with the downloaded pair.
    if (c.want_files == kInstalledFiles) {
      std::string want;
      Shell("cd " + release_->path() + "/dl && sha256sum pd-setup pd-setup.sig", &want);
      std::string got = o.read("sums");
      // Each sha256sum line starts with the 64-digit digest; want's first line is pd-setup and its
      // second pd-setup.sig, and both digests must appear in sums.
      EXPECT_NE(got.find(want.substr(0, 64)), std::string::npos);
      EXPECT_NE(got.find(want.substr(want.find('\n') + 1, 64)), std::string::npos);
    }
  }
}

// A failure prints the exact message and where the log is, ends with status 1
// and leaves nothing half-placed and nothing staged in TMPDIR.
TEST_F(SetupE2E, FailedInstallsSayWhyAndLeaveNoDebris) {
  // Advice ending both already-installed messages.
  const std::string already =
      ": to update it, run \"pd-conn update apply\" or use the Admin UI; to reinstall from "
      "scratch, run \"pd-setup uninstall\" first";
  // What stays when svc start fails: the unit, the data folders and the binary, but neither
  // pd-setup nor its signature.
  const std::string placed =
      "/etc/systemd/system/pd-conn.service 644\n/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n"
      "/usr/local/bin/pd-conn 755\n";
  struct Case {
    std::string name, pre, command;
    std::string want_err;  // before the log line; "{bare}" is $WORK/bare
    std::string want_files;
    bool want_log_line = true;
  };
  // An empty want_files means the failure came before anything was placed. The truncated package
  // keeps only the first 2000 bytes, so verification fails partway.
  const Case cases[] = {
      {"svc start fails with status 3", "echo 3 > $PD_STANDIN_DIR/svc-start.exit",
       "$SETUP install --package $PKG", "run pd-conn svc start: exit status 3", placed},
      {"already installed, version known", "$SETUP install --package $PKG >/dev/null",
       "$SETUP install --package $PKG",
       "pd-conn is already installed (version 9.9.9-standin)" + already, kInstalledFiles},
      {"already installed, version unknown",
       "$SETUP install --package $PKG >/dev/null; echo 1 > $PD_STANDIN_DIR/version.exit",
       "$SETUP install --base-url \"$BUCKET_URL\"", "pd-conn is already installed" + already,
       kInstalledFiles},
      {"sidecar missing", "mkdir bare && cp $SETUP bare/", "bare/pd-setup install --package $PKG",
       "pd-setup is not next to its signature file pd-setup.sig, so this installer cannot prove "
       "what it is; download the archive again from " PD_DOWNLOAD_PAGE
       " and extract BOTH files into the same folder before running it",
       ""},
      {"sidecar does not match",
       "mkdir bare && cp $SETUP $SETUP.sig bare/ && echo >> bare/pd-setup",
       "bare/pd-setup install --package $PKG",
       "the signature pd-setup.sig does not match pd-setup, refusing to run (invalid signature); "
       "the two files must come from the same download, so fetch the archive again "
       "from " PD_DOWNLOAD_PAGE,
       ""},
      {"not root", "",
       "setpriv --reuid=65534 --regid=65534 --clear-groups $SETUP install --package $PKG",
       "pd-setup must run as root; re run it with sudo", ""},
      {"truncated package", "head -c 2000 $PKG > cut.pkg", "$SETUP install --package cut.pkg",
       "verify package cut.pkg: ", ""},
      {"bucket refuses plain http to a remote host", "",
       "$SETUP install --base-url http://192.0.2.1/releases",
       "fetch pd-conn release: release base url must use https (only a loopback host may use "
       "http)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = sandbox(c.pre + "\nrun install " + c.command + "\n");
    RunOut r = o.run("install");
    // Every failure here must end with status 1.
    EXPECT_EQ(r.rc, 1);
    // stderr must start with "Error: " and the expected reason.
    EXPECT_EQ(r.err.rfind("Error: " + c.want_err, 0), 0u) << r.err;
    // The truncated-package reason continues with a verifier detail that is not pinned, so only
    // its prefix is checked. Every other case must match the whole stderr, log line included.
    if (c.name != "truncated package") {
      EXPECT_EQ(r.err, "Error: " + c.want_err + "\nThe log is in " + o.logDir() + "\n");
    }
    EXPECT_EQ(o.files(), c.want_files);
    // Even a failed install leaves only the log folder in TMPDIR.
    EXPECT_EQ(o.read("tmpdir"), "pd-setup-logs\n");
  }
}

TEST_F(SetupE2E, UninstallRemovesWhatInstallPlaced) {
  // The first two of the four uninstall steps, shared by every case.
  const std::string kSteps4 =
      "[1/4] Stopping and removing the service\n"
      "[2/4] Removing the Storage Connector binary\n";
  // The ending when the data directory is kept, naming the default data folder.
  const std::string kept =
      "[3/4] Keeping the data directory\n[4/4] Removing the uninstaller\n\n"
      "The Pendrel Storage Connector was removed.\n"
      "Your data was kept at /opt/Halvorn/pd-conn; delete that directory yourself if you no "
      "longer need it.\n";
  // The ending with --purge, after the data directory was deleted.
  const std::string purged =
      "[3/4] Deleting the data directory\n[4/4] Removing the uninstaller\n\n"
      "The Pendrel Storage Connector was removed.\n";
  // systemctl calls recorded when uninstall cleans up the unit itself instead of through the
  // binary's svc remove.
  const std::string direct = "stop pd-conn\ndisable pd-conn\ndaemon-reload\n";
  const std::string install = "$SETUP install --package $PKG > /dev/null\n";
  struct Case {
    std::string name, pre, command;
    std::string want_out, want_files, want_systemctl, want_log;
  };
  // want_systemctl is empty when the binary's svc remove handled the service, and holds the direct
  // calls when the binary is missing, fails or was moved aside. With nothing installed, the output
  // is the same as in the keep cases.
  const Case cases[] = {
      {"with the binary, from the download folder", install, "$SETUP uninstall --yes",
       kSteps4 + kept, "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n", "", ""},
      {"run as the installed uninstaller, removing itself", install,
       "/usr/local/bin/pd-setup uninstall --silent", kSteps4 + kept,
       "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n", "", ""},
      {"binary already gone", install + "rm /usr/local/bin/pd-conn", "$SETUP uninstall --yes",
       kSteps4 + kept, "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n", direct, ""},
      {"svc remove fails", install + "echo 1 > $PD_STANDIN_DIR/svc-remove.exit",
       "$SETUP uninstall --yes", kSteps4 + kept, "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n",
       direct, "svc remove through the binary failed, cleaning up directly"},
      {"leftover previous binary",
       install + "mv /usr/local/bin/pd-conn /usr/local/bin/pd-conn.prev", "$SETUP uninstall --yes",
       kSteps4 + kept, "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n", direct, ""},
      {"purge the unit file's data directory",
       "$SETUP install --package $PKG --datadir /opt/data/pd > /dev/null",
       "$SETUP uninstall --yes --purge", kSteps4 + purged, "/opt/data 750\n", "", ""},
      {"purge the directory given", install + "mkdir -p /opt/other/keys",
       "$SETUP uninstall --yes --purge --datadir /opt/other", kSteps4 + purged,
       "/opt/Halvorn 750\n/opt/Halvorn/pd-conn 750\n", "", ""},
      {"nothing installed", "", "$SETUP uninstall --yes", kSteps4 + kept, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = sandbox(c.pre + "\nrun uninstall " + c.command + "\n");
    RunOut r = o.run("uninstall");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.want_out);
    // The listing shows what uninstall left: only data folders, or nothing at all.
    EXPECT_EQ(o.files(), c.want_files);
    EXPECT_EQ(o.read("systemctl.record"), c.want_systemctl);
    // The JSON-lines log is searched for want_log only when a case sets it.
    if (!c.want_log.empty()) {
      EXPECT_NE(o.read("log.jsonl").find(c.want_log), std::string::npos);
    }
    EXPECT_EQ(o.read("tmpdir"), "pd-setup-logs\n");
  }
}

// The health gate with a shortened deadline, driving the Installer over the
// real platform layer: a service that starts but never answers is a warning.
TEST_F(SetupE2E, SilentAdminUIBecomesTheWarning) {
  // Holds the fake systemctl's control files. It is created before the private TMPDIR so it is not
  // one of that folder's entries.
  ScratchDir state;
  testing::PrivateTmpdir tmp;  // after `state`, which lives outside it
  // Empty tmpfs mounts over the three system folders, so the Installer writes only inside the
  // child's namespace.
  std::string report = testing::InPrivateNamespace(
      {"/usr/local/bin", "/etc/systemd/system", "/opt"}, [&]() -> std::string {
        ::setenv("PD_STANDIN_DIR", state.path().c_str(), 1);
        ::setenv("PD_SETUP_RELEASE_PUBKEY", pubkey_.c_str(), 1);
        // Puts the fake systemctl ahead of the real one on PATH inside the child.
        std::string path = kBuild + "/testsupport/fake-systemctl:" + ::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        // A zero exit code makes svc start report success.
        testing::WriteFile(state.path() + "/svc-start.exit", "0\n");  // starts nothing
        installer::Config cfg;
        cfg.PackagePath = pkg();
        auto inst = installer::New(cfg);
        // Replaces self-verification with one that always returns OK.
        inst->selfVerify = [](bool) { return Status(); };
        // A zero deadline makes the health wait give up at once, so the warning reports "after
        // 0s".
        inst->healthDeadline = std::chrono::milliseconds(0);
        installer::Result res;
        Status s = inst->Install(&res);
        // The warning text, or the error text with a prefix, is the report compared in the parent.
        return s.ok() ? res.Warning : "error: " + s.message();
      });
  // The warning starts with the health URL and the elapsed time, followed by the Get error, whose
  // text is not pinned.
  EXPECT_EQ(report.rfind("the service started but the Admin UI did not answer yet (no answer from "
                         "http://127.0.0.1:8883/health after 0s: Get ",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("; give it a minute, then open http://127.0.0.1:8883/, and check the "
                        "service log if it stays unreachable"),
            std::string::npos);
  // Nothing the Installer staged remains in the private TMPDIR, which the child inherited.
  EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
}  // namespace pd
