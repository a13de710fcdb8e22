/*
 * Runs one sandbox command from its words to an exit status. The words are first split into a
 * command, its arguments and options; the argument count, port and note id are then checked, and
 * only after that is the store opened and handed to the command's branch. Most branches make one
 * or two store calls and print the result, while serving blocks until a stop signal arrives. A bad
 * command line returns 2 and a refusal or failure 1, with the reason on the error stream, so
 * standard output carries only results.
 */
#include "sandbox/commands.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstring>
#include <map>
#include <ostream>

#include "sandbox/http_server.h"
#include "support/text.h"

namespace lorwick::sandbox {

namespace {

// Printed whole both for help and for a missing command. It is written by hand, so a change to the
// options, commands or argument counts below has to be repeated here.
constexpr const char* kUsage =
    R"(lorwick-sandbox: a local stand-in for the knowledge base's REST service,
for developing and testing agent clients (it is not the real service).

usage: lorwick-sandbox [--db FILE] <command> [arguments]

  serve [--port N] [--seed]       serve /api/v1 on 127.0.0.1 (port 0 or none: a free
                                  port); prints the port on stdout; SIGINT/SIGTERM stop it
  seed                            load demo data; prints the demo account's key
  create-account NAME [--lang TAG] [--key-name KEY]
                                  create an account and its first key; prints the key
  create-key NAME KEY             add a key to an account; prints the key
  revoke-key NAME KEY             revoke an account's key
  publish NOTE                    publish a note (queues its translations)
  set-trust NOTE ai|verified|proven
                                  vouch for a note
  set-languages NAME [TAG...]     the languages an account's notes are translated into
  help                            this text

--db FILE keeps the data in an SQLite file (several commands, and a running
server, may share it); without it the data lives in memory for one command.
)";

// Options that take a value; "--seed" is the only flag.
const std::map<std::string, std::string, std::less<>> kValueOptions = {
    {"db", ""}, {"port", ""}, {"lang", ""}, {"key-name", ""}};

// The words after parsing but before any check of meaning: the command may be unknown or empty,
// and option values are still raw text. An option is in the map only if it was given.
struct CommandLine {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> options;
  bool seed = false;
};

// Options may stand anywhere, with one or two dashes, as "--name value" or
// "--name=value".
std::optional<CommandLine> parse(const std::vector<std::string>& argv, std::ostream& err) {
  CommandLine cl;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    // A lone dash and words such as "-5" count as plain arguments, so "publish -5" reaches the
    // check on note ids and is not reported as an unknown option.
    if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      a.remove_prefix(a.starts_with("--") ? 2 : 1);
      // Without an equals sign, find returns npos and substr takes the whole word.
      std::string name(a.substr(0, a.find('=')));
      if (name == "h" || name == "help") {
        // Replaces a command already read, so "publish --help" shows the help. Parsing goes on,
        // and a later unknown option is still an error.
        cl.command = "help";
        continue;
      }
      if (name == "seed") {
        cl.seed = true;
        continue;
      }
      if (!kValueOptions.contains(name)) {
        err << "lorwick-sandbox: unknown option " << support::quote(argv[i]) << "\n";
        return std::nullopt;
      }
      // Splits at the first equals sign only: "--db=a=b" sets db to "a=b". When an option is
      // repeated, the last value wins.
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        cl.options[name] = std::string(a.substr(eq + 1));
      } else if (i + 1 < argv.size()) {
        // Takes the next word whatever it looks like, and steps past it so that it is not read
        // again. "--port -1" therefore stores "-1", which the port check refuses later.
        cl.options[name] = argv[++i];
      } else {
        err << "lorwick-sandbox: option --" << name << " needs a value\n";
        return std::nullopt;
      }
      continue;
    }
    if (cl.command.empty()) {
      cl.command = std::string(a);
    } else {
      cl.args.emplace_back(a);
    }
  }
  return cl;
}

// Accepts only text that is a number from end to end: "12x", "+5", an empty string and values
// beyond 64 bits give nullopt. Negative numbers do parse, so callers check the range themselves.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// For mistakes in the command line itself, hence status 2; refused() reports what the store turned
// down, with status 1.
int usageError(std::ostream& err, std::string_view message) {
  err << "lorwick-sandbox: " << message << "\n(lorwick-sandbox help lists the commands)\n";
  return 2;
}

int refused(std::ostream& err, std::string_view command, const Fault& f) {
  err << "lorwick-sandbox " << command << ": " << f.message;
  if (!f.hint.empty()) err << " (" << f.hint << ")";
  err << "\n";
  return 1;
}

// Serves until SIGINT or SIGTERM. The signals are blocked before the server
// starts its threads, so they all inherit the mask and the signal is taken
// here, by sigwait, and not by whichever thread the kernel picks.
int serve(Store& store, int port, std::ostream& out, std::ostream& err) {
  // The same set serves twice: to block the signals and to name those that sigwait takes. sigwait
  // needs its signals blocked beforehand, or their default action could end the process first.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // Without this, writing to a connection that the client has closed could kill the process; now
  // the write just fails with an error.
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    // The inner block destroys the server before the signal mask is restored below.
    HttpServer server(store, ApiOptions{});
    auto bound = server.start(port);
    if (!bound) {
      err << "lorwick-sandbox serve: " << bound.error().message() << "\n";
      status = 1;
    } else {
      // The bound port, not the requested one, since port 0 lets the system choose. The flush
      // matters because the thread now blocks in sigwait: a script reading through a pipe might
      // otherwise wait for a line still in the buffer.
      out << *bound << "\n" << std::flush;
      // What a person reads: the value that lorwick-mcp's LORWICK_BASE takes
      // is the root URL; the program adds /api/v1 itself.
      err << "lorwick-sandbox: serving the API on 127.0.0.1:" << *bound
          << " (a sandbox, not the real service); SIGINT or SIGTERM stops it\n"
          << "lorwick-sandbox: for lorwick-mcp, set LORWICK_BASE=http://127.0.0.1:" << *bound
          << "\n"
          << std::flush;
      int sig = 0;
      sigwait(&stopSignals, &sig);
      err << "lorwick-sandbox: stopping on " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << "\n";
      server.stop();
    }
  }
  // A second stop signal sent during shutdown stays pending until this point, so it cannot
  // interrupt the server's stop.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

}  // namespace

int runSandbox(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto parsed = parse(argv, err);
  if (!parsed) return 2;
  CommandLine& cl = *parsed;
  // Asking for help succeeds and prints to standard output; giving no command is an error, so the
  // same text goes to the error stream with status 2.
  if (cl.command.empty() || cl.command == "help") {
    (cl.command.empty() ? err : out) << kUsage;
    return cl.command.empty() ? 2 : 0;
  }
  // An empty name selects a store in memory. The contains test avoids operator[] adding an entry
  // for an option that was not given.
  const std::string db = cl.options.contains("db") ? cl.options["db"] : "";
  const std::string& cmd = cl.command;
  auto want = [&](std::size_t min, std::size_t max) {
    return cl.args.size() >= min && cl.args.size() <= max;
  };

  // Check the command line before touching the database.
  static const std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> kArity = {
      {"serve", {0, 0}},      {"seed", {0, 0}},          {"create-account", {1, 1}},
      {"create-key", {2, 2}}, {"revoke-key", {2, 2}},    {"publish", {1, 1}},
      {"set-trust", {2, 2}},  {"set-languages", {1, 64}}};
  // Each pair holds the fewest and the most arguments. The branches below index cl.args without
  // further tests and rely on this: "create-key ana" has one argument where two are needed, so it
  // stops here. A new command needs an entry as well as a branch.
  auto arity = kArity.find(cmd);
  if (arity == kArity.end()) return usageError(err, "unknown command " + support::quote(cmd));
  if (!want(arity->second.first, arity->second.second)) {
    return usageError(err, "wrong number of arguments for " + cmd);
  }
  int port = 0;
  if (cmd == "serve" && cl.options.contains("port")) {
    auto p = number(cl.options["port"]);
    // The range is tested on the 64-bit value, before the cast to int.
    if (!p || *p < 0 || *p > 65535) return usageError(err, "--port must be 0 to 65535");
    port = static_cast<int>(*p);
  }
  std::optional<std::int64_t> noteId;
  // Only these two commands set noteId, and only their branches dereference it.
  if (cmd == "publish" || cmd == "set-trust") {
    noteId = number(cl.args[0]);
    if (!noteId || *noteId < 1) return usageError(err, "a note is named by its id, a number");
  }

  auto opened = Store::open(db);
  if (!opened) {
    err << "lorwick-sandbox: " << opened.error().message() << "\n";
    return 1;
  }
  // opened owns the store until this function returns, so it outlives the server that serve()
  // builds on it.
  Store& store = **opened;
  if (db.empty() && cmd != "serve") {
    err << "lorwick-sandbox: no --db given, so this change lives in memory and ends with the "
           "command\n";
  }

  if (cmd == "serve") {
    // The key goes to the error stream here, unlike in the seed command, because standard output
    // is reserved for the port line that scripts read.
    if (cl.seed) {
      auto key = seedDemo(store);
      if (!key) return refused(err, "serve --seed", key.error());
      err << "lorwick-sandbox: demo data loaded; the demo account's key is " << *key << "\n";
    }
    return serve(store, port, out, err);
  }
  if (cmd == "seed") {
    auto key = seedDemo(store);
    if (!key) return refused(err, cmd, key.error());
    out << *key << "\n";
    err << "lorwick-sandbox: demo data loaded; the line above is the key of account \"demo\"\n";
    return 0;
  }
  if (cmd == "create-account") {
    std::string lang = cl.options.contains("lang") ? cl.options["lang"] : "en";
    std::string keyName = cl.options.contains("key-name") ? cl.options["key-name"] : "default";
    // The account has to exist before addKey can name it. The language falls back to "en" and the
    // key's name to "default".
    auto acct = store.createAccount(cl.args[0], lang);
    if (!acct) return refused(err, cmd, acct.error());
    auto key = store.addKey(cl.args[0], keyName);
    if (!key) return refused(err, cmd, key.error());
    out << *key << "\n";
    err << "lorwick-sandbox: account " << support::quote(cl.args[0])
        << " created; the line above is its key " << support::quote(keyName)
        << " (shown only now)\n";
    return 0;
  }
  if (cmd == "create-key") {
    auto key = store.addKey(cl.args[0], cl.args[1]);
    if (!key) return refused(err, cmd, key.error());
    out << *key << "\n";
    return 0;
  }
  if (cmd == "revoke-key") {
    auto done = store.revokeKey(cl.args[0], cl.args[1]);
    if (!done) return refused(err, cmd, done.error());
    out << "key " << support::quote(cl.args[1]) << " of " << support::quote(cl.args[0])
        << " revoked\n";
    return 0;
  }
  if (cmd == "publish") {
    auto done = store.publish(*noteId);
    if (!done) return refused(err, cmd, done.error());
    out << "note " << *noteId << " published; " << done->tasksQueued
        << " translation task(s) queued\n";
    return 0;
  }
  if (cmd == "set-trust") {
    // The level is passed on as typed, so an unknown word is for the store to refuse. The message
    // prints the level the store returns.
    auto done = store.setTrust(*noteId, cl.args[1]);
    if (!done) return refused(err, cmd, done.error());
    out << "note " << *noteId << " is now at trust level " << done->trustLevel << "\n";
    return 0;
  }
  // set-languages
  std::vector<std::string> langs(cl.args.begin() + 1, cl.args.end());
  // langs holds whatever follows the account name, so a name alone passes an empty list. The
  // output shows the languages of the returned account, not the words typed.
  auto acct = store.setTranslationLangs(cl.args[0], langs);
  if (!acct) return refused(err, cmd, acct.error());
  out << "account " << support::quote(acct->uname) << " translates into: ";
  if (acct->translationLangs.empty()) out << "(none)";
  for (std::size_t i = 0; i < acct->translationLangs.size(); ++i) {
    out << (i == 0 ? "" : ", ") << acct->translationLangs[i];
  }
  out << "\n";
  return 0;
}

}  // namespace lorwick::sandbox
