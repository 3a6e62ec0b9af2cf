/*
 * Builds the pd-setup command tree with CLI11, parses argv and runs exactly one command action.
 * execute first screens the first non-flag word against kCommandNames, so a mistyped command fails
 * with suggestions before any parsing. Then buildTree binds every option to one shared Options.
 * parserArgs splits empty "--name=" values and reverses the words for CLI11's vector parse.
 * Whichever sub-command was parsed selects installAction, uninstallAction, versionAction or the
 * help printer. Failures become one "Error: " line on stderr with status 1, and help goes to
 * stdout with status 0.
 */
#include "cmd/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cmd/commands.h"

namespace pd::cmd {
namespace {

constexpr const char* kRootName = "pd-setup";
// Command words a mistyped first word is compared with, in display order.
const std::vector<std::string> kCommandNames = {"help", "install", "uninstall", "version"};

// Command lists show each command's short help; a command's own help page
// opens with its long help.
class helpFormatter : public CLI::Formatter {
 public:
  void setLong(const CLI::App* app, std::string text) { long_[app] = std::move(text); }

  // An app with no registered long text, such as version or help, falls back to its short
  // description. The "\n\n" separates the description from what follows.
  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    return (it == long_.end() ? app->get_description() : it->second) + "\n\n";
  }

  // Hidden positionals (the ignored extra words) stay out of the usage line.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = get_label("Usage") + ": " + name;
    // "[OPTIONS]" is added when the app has any non-positional option.
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) {
      out += " [" + get_label("OPTIONS") + "]";
    }
    for (const CLI::Option* o :
         app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      // Only positionals that carry a group are shown. ignoreExtraWords gives "words" an empty
      // group, so help's "command" appears in the usage line and "words" does not.
      if (!o->get_group().empty()) out += " " + make_option_usage(o);
    }
    // Only an app with sub-commands (the root) gets "[SUBCOMMAND]".
    if (!app->get_subcommands({}).empty()) out += " [" + get_label("SUBCOMMAND") + "]";
    return out + "\n";
  }

 private:
  // Keyed by pointers into commandTree, which stay valid while the tree lives.
  std::map<const CLI::App*, std::string> long_;
};

// The parsed command tree. Option values land in `opts`.
struct commandTree {
  CLI::App root{"Installer for the Pendrel Storage Connector", kRootName};
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* version = nullptr;
  CLI::App* help = nullptr;
  // Kept so execute can tell a given --access from an absent one: opts.access is empty in both
  // "--access=" and no flag at all, yet only the first is an error.
  CLI::Option* access = nullptr;
  std::vector<std::string> helpTopics;
  std::vector<std::string> ignored;  // extra positional words of any command
};

// With TakeLast, a repeated option keeps its last value.
CLI::Option* lastWins(CLI::Option* opt) {
  return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Added to the root and to each sub-command, so both "-S version" and "version --silent" set the
// same opts.silent.
void addSilent(CLI::App* app, Options& opts) {
  lastWins(
      app->add_flag("-S,--silent", opts.silent, "no prompts; assume defaults for every question"));
}

// Sub-commands accept and ignore extra positional words.
void ignoreExtraWords(CLI::App* app, std::vector<std::string>& sink) {
  // Words from every sub-command land in one shared sink and are never read. For example, "version
  // install" leaves "install" here.
  app->add_option("words", sink)->group("");
}

// Options are bound by reference, so opts and t must outlive the parse and the dispatch that reads
// them.
void buildTree(commandTree& t, Options& opts) {
  auto fmt = std::make_shared<helpFormatter>();
  t.root.formatter(fmt);
  // A run may name no command, which prints root help, or at most one.
  t.root.require_subcommand(0, 1);
  fmt->setLong(&t.root,
               "pd-setup installs the Pendrel Storage Connector as a system service and removes "
               "it again.\nIt downloads the current release, verifies its signature, registers "
               "and starts the service, and\npoints you at the local web wizard that completes "
               "the setup.");
  addSilent(&t.root, opts);

  t.install = t.root.add_subcommand(
      "install", "Install the Storage Connector and start it as a system service");
  fmt->setLong(t.install,
               "install downloads the current Storage Connector release (or reads a local package "
               "file with\n--package), verifies its signature against the baked release keyset, "
               "installs the binary, registers\nand starts the OS service, and prints the web "
               "wizard URL where you create the first administrator\nand enroll the Connector. "
               "Nothing else is configured here: the wizard owns the rest.");
  t.access = lastWins(t.install->add_option(
      "--access", opts.access,
      "admin UI access: \"local\" (this machine only, plain http on loopback) or \"network\" "
      "(all interfaces, https with a self signed certificate)"));
  // install and uninstall both bind --datadir to opts.dataDir, and only the parsed sub-command
  // fills it.
  lastWins(t.install->add_option(
      "--datadir", opts.dataDir,
      "custom data directory for the Connector (default: the platform standard path)"));
  lastWins(t.install->add_option(
      "--package", opts.package,
      "install from a local signed package file instead of downloading (air gapped mode)"));
  lastWins(t.install->add_option(
      "--base-url", opts.baseURL,
      "release download root (default: the official release bucket, or PD_SETUP_BASE_URL)"));
  lastWins(t.install->add_option("--channel", opts.channel, "release channel (default: stable)"));
  // Only install defines --version. At the root, "--version" is an unknown flag.
  lastWins(t.install->add_option(
      "--version", opts.pinVersion,
      "install this exact Connector version instead of the channel's current release"));

  t.uninstall =
      t.root.add_subcommand("uninstall", "Remove the Storage Connector service and binary");
  fmt->setLong(t.uninstall,
               "uninstall stops and removes the Storage Connector service and deletes the "
               "installed binary.\nThe data directory (configuration, encryption keys, enrollment "
               "identity, logs) is KEPT unless you\npass --purge; keeping it makes a later "
               "reinstall pick up right where the Connector left off.");
  lastWins(t.uninstall->add_flag(
      "--purge", opts.purge,
      "also delete the data directory (configuration, keys, identity); cannot be undone"));
  lastWins(t.uninstall->add_option(
      "--datadir", opts.dataDir,
      "the Connector data directory, when it was installed with a custom one"));
  lastWins(t.uninstall->add_flag("--yes", opts.yes, "do not ask for confirmation"));

  t.version = t.root.add_subcommand("version", "Print the installer version");
  lastWins(t.version->add_flag("--json", opts.json, "print as JSON"));

  t.help = t.root.add_subcommand("help", "Show the help of pd-setup or of one of its commands");
  // Any number of words are collected, and runHelpCommand uses only the first.
  t.help->add_option("command", t.helpTopics, "the command to show help for");

  for (CLI::App* sub : {t.install, t.uninstall, t.version}) {
    addSilent(sub, opts);
    ignoreExtraWords(sub, t.ignored);
  }
  // help skips ignoreExtraWords because its own positional already takes every word.
  addSilent(t.help, opts);
}

std::string lower(std::string s) {
  // Each char goes through unsigned char, because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Levenshtein distance kept in two rows. "hepl" against "help" costs two substitutions, so the
// distance is 2, and "instal" against "install" costs one insertion, so 1.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  // After the last swap the final row is in prev.
  return prev[b.size()];
}

// The "Did you mean this?" block for a mistyped command, or "".
std::string suggestionBlock(const std::string& typed) {
  const std::string want = lower(typed);
  std::string block;
  for (const std::string& name : kCommandNames) {
    // Both sides are lowered, so "Version" matches at distance 0. The prefix test catches "unin",
    // which is 5 edits from "uninstall". An empty typed word is a prefix of every name, so all
    // four names are listed.
    if (editDistance(want, lower(name)) <= 2 || lower(name).rfind(want, 0) == 0) {
      block += "\t" + name + "\n";
    }
  }
  return block.empty() ? "" : "\n\nDid you mean this?\n" + block;
}

// The first word on the root level that is not a flag; the root's own flags
// take no value, so every other word is meant as a command.
const char* firstCommandWord(int argc, char** argv) {
  // A lone "-" is returned as a command word, since only longer dash words are skipped. Words
  // after "--" are not screened.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return nullptr;
    if (a.size() > 1 && a[0] == '-') continue;
    return argv[i];
  }
  return nullptr;
}

// "--name=" hands an empty value to a text option. The parser would take the
// next word as the value instead, so such words are split into "--name" "".
// The result is in the parser's reversed order.
std::vector<std::string> parserArgs(int argc, char** argv) {
  // Only options that take text appear here. A flag written as "--json=" is passed on unchanged
  // and rejected by the parser.
  static const std::vector<std::string_view> textOptions = {
      "--access=", "--datadir=", "--package=", "--base-url=", "--channel=", "--version="};
  std::vector<std::string> args;
  bool flagsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Once "--" is seen, this and every later word are passed through as they are.
    if (a == "--") flagsEnded = true;
    if (!flagsEnded && std::find(textOptions.begin(), textOptions.end(), a) != textOptions.end()) {
      // "--access=" becomes "--access" followed by "". After the reversal the empty value sits
      // just before the name, on the side the parser takes words from later.
      args.emplace_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.emplace_back(a);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

// The match is exact and case-sensitive, so "Version" is unknown and gets the suggestion
// "version".
bool isCommand(std::string_view word) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), word) != kCommandNames.end();
}

// Help of exactly `app`, whichever sub-command the parser selected.
void printHelp(const CLI::App& app, const std::string& path = kRootName) {
  std::fputs(app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal).c_str(),
             stdout);
  std::fflush(stdout);
}

// stdout is flushed first so earlier output comes before the error when both streams share a
// destination. The return value of 1 lets callers write "return fail(...)".
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

// Only the first topic counts. An unknown topic prints a notice and then root help, still with
// status 0.
int runHelpCommand(const commandTree& t) {
  if (t.helpTopics.empty()) {
    printHelp(t.root);
    return 0;
  }
  for (const CLI::App* sub : {t.install, t.uninstall, t.version, t.help}) {
    if (sub->get_name() == t.helpTopics.front()) {
      printHelp(*sub, std::string(kRootName) + " " + sub->get_name());
      return 0;
    }
  }
  std::printf("Unknown help topic %s\n", Quote(t.helpTopics.front()).c_str());
  printHelp(t.root);
  return 0;
}

int execute(int argc, char** argv) {
  if (const char* word = firstCommandWord(argc, argv); word != nullptr && !isCommand(word)) {
    // fail's status is dropped because a second line still follows on stderr.
    fail(Sprintf("unknown command %q for %q%s", word, kRootName, suggestionBlock(word)));
    std::fprintf(stderr, "Run '%s --help' for usage.\n", kRootName);
    return 1;
  }

  Options opts;
  commandTree t;
  buildTree(t, opts);
  try {
    std::vector<std::string> args = parserArgs(argc, argv);
    // CLI11 reports -h and --help as a CallForHelp exception, and every other parse problem as a
    // ParseError, which becomes a single error line.
    t.root.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::fputs(t.root.help().c_str(), stdout);  // the selected command's help
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  // The count is positive even for "--access=", whose value is empty.
  opts.accessSet = t.access->count() > 0;

  Status err;
  if (t.install->parsed()) {
    err = installAction(opts, defaultRuntime());
  } else if (t.uninstall->parsed()) {
    err = uninstallAction(opts, defaultRuntime());
  } else if (t.version->parsed()) {
    err = versionAction(opts, stdout);
  } else if (t.help->parsed()) {
    return runHelpCommand(t);
  } else {
    printHelp(t.root);
    return 0;
  }
  // Flushed before a possible error line, so command output precedes it.
  std::fflush(stdout);
  if (!err.ok()) return fail(err.message());
  return 0;
}

}  // namespace

// Any exception, including non-standard ones, becomes an error line and status 1.
int Execute(int argc, char** argv) {
  // Library code below may throw; nothing may escape as a crash.
  try {
    return execute(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected failure");
  }
}

}  // namespace pd::cmd
