/*
 * Checks the records that probe_with produces, and the worker's choice made from them, on a fake
 * machine whose program, home and state directories belong to the fixture. Most tests are tables:
 * a row resets the machine, installs small scripts as harnesses, CLIs or node, probes, and
 * compares the record through expect_agent. Where a real handshake matters the scripts run the
 * scripted agent, steered by environment variables; where nothing may start, callbacks in the
 * options count or replace the checks. The last two tests talk to agents run by a real node and
 * are skipped when these are not installed.
 */
#include "discovery/discover_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <functional>

#include "base/process.h"
#include "discovery/discovery_test_support.h"
#include "state/config.h"

namespace quillory::discover {
namespace {

using namespace std::chrono_literals;
using adapter_install::AcpKind;
using adapter_install::Availability;
using ::testing::ElementsAre;
using testing_support::fs::path;

// PATH as the test program found it, before a fake machine replaces it: where the real `node` is.
const std::string ORIGINAL_PATH = std::getenv("PATH") ? std::getenv("PATH") : "";

// Spelled out here and not read from the adapter table, so that a changed package name fails the
// tests.
constexpr std::string_view CLAUDE_PACKAGE = "@agentclientprotocol/claude-agent-acp";
constexpr std::string_view CODEX_PACKAGE = "@agentclientprotocol/codex-acp";

// The fields a case states about one record; the rest keep the probe's base values.
struct Want {
  // A field left out is still compared: an empty command or path demands that the record's is
  // empty too.
  std::string command{};
  std::string path{};
  Argv acp_argv{};
  Status status = Status::not_ready;
  Availability availability = Availability::not_installed;
  std::string detail{};
  std::string source = "built_in";
  bool enabled = true;
  std::string underlying_cli_path{};
};

// Leaves out id, name, adapter kind and package, which the tests that care compare themselves. The
// trace prints the whole record, so a single wrong field is seen in its context.
void expect_agent(const Agent& got, const Want& want, const std::string& context) {
  SCOPED_TRACE(context + ": " + to_json(got).dump());
  EXPECT_EQ(got.command, want.command);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.acp_argv, want.acp_argv);
  EXPECT_EQ(got.status, want.status);
  // Not stated by the cases: ready has to be true exactly when the status is ready.
  EXPECT_EQ(got.ready, want.status == Status::ready);
  EXPECT_EQ(got.availability, want.availability);
  EXPECT_EQ(got.detail, want.detail);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.enabled, want.enabled);
  EXPECT_EQ(got.underlying_cli_path, want.underlying_cli_path);
}

// Gives the first record of the id, which is the built-in one even if a user's agent shares it.
// The reference points into the vector, so the vector must outlive it.
const Agent& find(const std::vector<Agent>& agents, std::string_view id) {
  for (const auto& agent : agents)
    if (agent.id == id) return agent;
  // The exception fails the running test, where returning some default record would only blur the
  // cause.
  throw std::runtime_error("no record " + std::string(id));
}

// Public, so that the cases of a table can set up the machine through a reference to it.
class Probe : public testing_support::FakeMachine {
 public:
  using FakeMachine::bin;
  using FakeMachine::home;
  using FakeMachine::node;
  using FakeMachine::root;
  using FakeMachine::script;
  using FakeMachine::state;

  Probe() { env_.set("QUILLORY_DESKTOP_SECRETS", "memory"); }

  // A harness program on PATH that is really the scripted agent.
  path native(const std::string& name) { return script(bin() / name, "exec " FAKE_AGENT " \"$@\""); }
  // An adapter where the installer puts it: a script, since a link to the scripted agent resolves to a
  // file outside the prefix and is refused.
  path adapter(const std::string& bin_name) {
    return script(adapter_bin() / bin_name, "exec " FAKE_AGENT " \"$@\"");
  }
  // npm puts the executables of installed packages into ".bin", and the probe expects the pinned
  // adapters there.
  path adapter_bin() const { return state() / "adapters" / "node_modules" / ".bin"; }
  // The product CLI is looked up but not run by the probe, so a script that exits at once will do.
  path cli(const std::string& name) { return script(bin() / name, "exit 0"); }
  // A version the runtime lookup accepts; the case with v18.19.0 below shows one that it does not.
  path node22() { return node(bin(), "v22.1.0"); }
  std::string prefix_text() const { return (state() / "adapters").string(); }

  // Linux keeps the application folders of the real machine out of the results. Since no resolver
  // is set, programs are searched on the fake PATH, and probing stays off until a test turns it
  // on.
  Options options() const {
    Options o;
    o.os = "linux";
    o.home = home();
    return o;
  }

  // Empties the machine between the cases of a table.
  void reset() {
    testing_support::fs::remove_all(bin());
    // Takes installed adapters and saved settings with it, so no row inherits them from the row
    // before.
    testing_support::fs::remove_all(state());
    testing_support::fs::create_directories(bin());
  }

  test_support::EnvOverrides env_;
};

// Has the signature of a row's want function, so rows can name it directly. Path and argv stay
// empty: an entry that was refused is not shown in the record.
Want adapter_missing(Probe& p) {
  const std::string cli = (p.bin() / "claude").string();
  return Want{.command = "claude-agent-acp",
              .availability = Availability::adapter_missing,
              .detail = "CLI found at " + cli + "; ACP adapter missing. Install the pinned adapter into " +
                        p.prefix_text() +
                        " (quillory agent install-adapter claude_code --yes). Package: "
                        "@agentclientprotocol/claude-agent-acp",
              .underlying_cli_path = cli};
}

// A found entry, not probed (F0).
Want unprobed(std::string command, const std::string& entry, Argv argv, std::string source = "built_in",
              std::string cli = {}) {
  // The status keeps its default of not_ready although the availability is available; a found but
  // unprobed agent has exactly this pair.
  return Want{.command = std::move(command),
              .path = entry,
              .acp_argv = std::move(argv),
              .availability = Availability::available,
              .detail = "ACP entrypoint on PATH (ACP not probed)",
              .source = std::move(source),
              .underlying_cli_path = std::move(cli)};
}

std::string n1_adapter(std::string_view id, std::string_view package) {
  return "not installed (need CLI + adapter). Adapter: quillory agent install-adapter " + std::string(id) +
         " --yes (package " + std::string(package) + ")";
}

TEST_F(Probe, NothingInstalledGivesFourNotInstalledRecords) {
  // The empty name is a case of its own because the probe treats it as "macos".
  for (std::string os : {"linux", "macos", ""}) {
    Options o = options();
    o.os = os;
    auto agents = probe_with(std::move(o));
    ASSERT_EQ(agents.size(), 4u);
    // These records are compared as a whole, which also covers the fields that expect_agent leaves
    // out. The id is copied and not moved because the detail needs it again further down.
    auto record = [](std::string id, std::string name, std::string command, std::string_view package) {
      return Agent{.id = id,
                   .name = std::move(name),
                   .command = std::move(command),
                   .detail = package.empty() ? "not found on PATH" : n1_adapter(id, package),
                   .source = "built_in",
                   .acp_kind = package.empty() ? AcpKind::native : AcpKind::adapter,
                   .adapter_npm_package = std::string(package)};
    };
    const Agent want[] = {
        record("grok_build", "Grok Build", "grok", ""),
        record("claude_code", "Claude Code (ACP)", "claude-agent-acp", CLAUDE_PACKAGE),
        record("codex", "Codex (ACP)", "codex-acp", CODEX_PACKAGE),
        record("gemini_cli", "Gemini CLI (ACP)", "gemini", ""),
    };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(agents[i], want[i]) << os << ": " << to_json(agents[i]);
  }
}

TEST_F(Probe, AdapterIsLookedUpOnlyInThePrefixAndNeedsItsCliAndNode) {
  // Both functions take the fixture, so a row needs no capture of the test object. The loop calls
  // setup after the reset and want after the probe.
  struct Case {
    const char* what;
    std::function<void(Probe&)> setup;
    std::function<Want(Probe&)> want;
  };
  const std::string no_runtime_tail =
      "; no JavaScript runtime available to run the claude_code connector. Quillory can install a pinned "
      "runtime and the connector together (quillory agent setup --install --yes).";
  const Case cases[] = {
      {"adapter on PATH only", [](Probe& p) { p.native("claude-agent-acp"); },
       [](Probe&) {
         // The program has the right name but lies on PATH, so the result is the same as with
         // nothing installed.
         return Want{.command = "claude-agent-acp", .detail = n1_adapter("claude_code", CLAUDE_PACKAGE)};
       }},
      {"cli and node 22, no adapter",
       [](Probe& p) {
         // With a usable node the missing piece is the adapter. The same machine without node, two
         // rows further on, reports the runtime first.
         p.cli("claude");
         p.node22();
       },
       adapter_missing},
      {"a link in the prefix is not the adapter",
       [](Probe& p) {
         p.cli("claude");
         p.node22();
         testing_support::fs::create_directories(p.adapter_bin());
         // The name and the place are right but the target lies outside the prefix, so the record
         // equals the one for no adapter at all.
         testing_support::fs::create_symlink(FAKE_AGENT, p.adapter_bin() / "claude-agent-acp");
       },
       adapter_missing},
      {"cli and node 18",
       [](Probe& p) {
         p.cli("claude");
         // A node that is too old counts as none: the detail is the same as in the next row, where
         // there is no node.
         node(p.bin(), "v18.19.0");
       },
       [&](Probe& p) {
         const std::string cli = (p.bin() / "claude").string();
         return Want{.command = "claude-agent-acp",
                     .availability = Availability::runtime_missing,
                     .detail = "CLI found at " + cli + no_runtime_tail,
                     .underlying_cli_path = cli};
       }},
      {"cli, no node", [](Probe& p) { p.cli("claude"); },
       [&](Probe& p) {
         const std::string cli = (p.bin() / "claude").string();
         return Want{.command = "claude-agent-acp",
                     .availability = Availability::runtime_missing,
                     .detail = "CLI found at " + cli + no_runtime_tail,
                     .underlying_cli_path = cli};
       }},
      {"adapter, cli and node",
       [](Probe& p) {
         p.adapter("claude-agent-acp");
         p.cli("claude");
         p.node22();
       },
       [](Probe& p) {
         // The command is the bare name while path and argv carry the full one. An adapter gets no
         // arguments, so argv is the entry alone.
         const std::string entry = (p.adapter_bin() / "claude-agent-acp").string();
         return unprobed("claude-agent-acp", entry, Argv{entry}, "built_in", (p.bin() / "claude").string());
       }},
      {"adapter and node, no cli",
       [](Probe& p) {
         p.adapter("claude-agent-acp");
         p.node22();
       },
       [](Probe& p) {
         const std::string entry = (p.adapter_bin() / "claude-agent-acp").string();
         // Path and argv are filled although the agent cannot be used, because the adapter itself
         // was found; only the CLI's path is empty.
         return Want{.command = "claude-agent-acp",
                     .path = entry,
                     .acp_argv = {entry},
                     .availability = Availability::cli_missing,
                     .detail = "ACP adapter at " + entry +
                               ", but underlying CLI missing (install/auth the product CLI)"};
       }},
      {"adapter and cli, no node",
       [](Probe& p) {
         p.adapter("claude-agent-acp");
         p.cli("claude");
       },
       [](Probe& p) {
         const std::string entry = (p.adapter_bin() / "claude-agent-acp").string();
         // The entry and the CLI are both present, so this detail speaks of a connector that
         // cannot run, unlike the rows above where the connector is missing too.
         return Want{.command = "claude-agent-acp",
                     .path = entry,
                     .acp_argv = {entry},
                     .availability = Availability::runtime_missing,
                     .detail = "connector present at " + entry +
                               ", but no JavaScript runtime is available to run it. Quillory can install a "
                               "pinned runtime (quillory agent setup --install --yes).",
                     .underlying_cli_path = (p.bin() / "claude").string()};
       }},
  };
  for (const auto& c : cases) {
    reset();
    c.setup(*this);
    auto agents = probe_with(options());
    expect_agent(find(agents, "claude_code"), c.want(*this), c.what);
  }
}

// With probing on, each found agent is started once and is gone when the probe returns.
TEST_F(Probe, ProbingStartsEachFoundAgentAndEndsIt) {
  // The scenario and the capabilities reach the scripted agent through its environment; the
  // expectations are for the record with the given id.
  struct Case {
    const char* what;
    std::string id;
    std::string scenario;
    std::string caps;
    std::chrono::milliseconds timeout;
    Status status;
    std::string detail;
  };
  // The wrong provenance fails in both directions: a native agent naming a pinned adapter, and an
  // adapter naming a wrapper. Both give this same text.
  const std::string proof_failed =
      "ACP reachable; task scope proof failed: ACP adapter lacks trusted task MCP scope capability";
  // Limits are generous where an answer is expected (a loaded machine starts programs slowly).
  const Case cases[] = {
      {"native, plain", "grok_build", "", "plain", 20s, Status::ready, "ACP reachable"},
      {"native attesting an adapter's provenance", "grok_build", "", "pinned_adapter", 20s, Status::not_ready,
       proof_failed},
      {"adapter, pinned", "claude_code", "", "pinned_adapter", 20s, Status::ready, "ACP reachable"},
      {"adapter attesting a wrapper's provenance", "claude_code", "", "trusted_wrapper", 20s,
       Status::not_ready, proof_failed},
      {"no answer", "grok_build", "never_answer", "plain", 300ms, Status::not_ready,
       "ACP reachable; task scope proof failed: timeout"},
      // An agent that exits when its stdin ends and talks before it answers: the handshake must keep
      // stdin open until the reply and look past notifications it does not know.
      {"exits on eof, slow, notifies first", "grok_build", "exit_on_eof,slow,notify_first", "plain", 20s,
       Status::ready, "ACP reachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const path pid_file = root() / "agent.pid";
    // The file lies in the root directory, which reset does not empty. Left behind, it would hand
    // this row the process id of the row before.
    testing_support::fs::remove(pid_file);
    test_support::EnvOverrides env;
    // The probe fixes the command line, so the environment is the way left to steer the agent. It
    // has to be set before the probe starts the program.
    env.set("FAKE_AGENT_SCENARIO", c.scenario);
    env.set("FAKE_AGENT_CAPS", c.caps);
    env.set("FAKE_AGENT_PID_FILE", pid_file.string());
    path entry;
    if (c.id == "grok_build") {
      entry = native("grok");
    } else {
      // An adapter needs its CLI and a runtime as well; without them the probe would return before
      // the handshake this test is about.
      entry = adapter("claude-agent-acp");
      cli("claude");
      node22();
    }
    Options o = options();
    o.probe_acp = true;
    o.acp_timeout = c.timeout;
    auto agents = probe_with(std::move(o));
    const Agent& agent = find(agents, c.id);
    EXPECT_EQ(agent.status, c.status) << to_json(agent);
    EXPECT_EQ(agent.detail, c.detail);
    // A handshake without an answer and a failed proof share one availability; only the detail
    // tells them apart.
    EXPECT_EQ(agent.availability,
              c.status == Status::ready ? Availability::available : Availability::acp_unreachable);
    // The command line is expected in the failing rows too, since it is filled in before the check
    // and not cleared afterwards.
    const Argv argv =
        c.id == "grok_build" ? Argv{entry.string(), "agent", "--no-leader", "stdio"} : Argv{entry.string()};
    EXPECT_EQ(agent.acp_argv, argv);

    // An agent that answered has written its pid; one given up on may have been ended before it could.
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid)) {
      EXPECT_EQ(c.scenario, "never_answer") << "the agent was never started";
      continue;
    }
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but was not waited for still exists, so ESRCH shows that the probe also reaped its child.
    EXPECT_EQ(::kill(pid, 0), -1) << "agent " << pid << " outlived the probe";
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(Probe, TheAcpCheckGoesThroughTheCallbacksInOrder) {
  // With grok as the only program, the other three harnesses return before the check, and each
  // callback sees at most one command line.
  native("grok");
  struct Case {
    const char* what;
    std::expected<void, std::string> entry;
    std::expected<nlohmann::json, std::string> init;
    std::string detail;
    // Whether the second callback may be reached at all: a failed entry check must stop before it.
    bool handshake;
  };
  // The least a native agent has to answer: HTTP support for MCP, with no attestation. The reply
  // below lacks that one capability and is refused.
  const nlohmann::json good = {{"protocolVersion", 1},
                               {"agentCapabilities", {{"mcpCapabilities", {{"http", true}}}}}};
  const nlohmann::json no_http = {{"protocolVersion", 1}};
  const Case cases[] = {
      {"entry check fails", std::unexpected(std::string("boom")), good,
       "ACP entrypoint found; handshake failed: boom", false},
      {"handshake fails",
       {},
       std::unexpected(std::string("acp initialize: -32603 Internal error")),
       "ACP reachable; task scope proof failed: acp initialize: -32603 Internal error",
       true},
      {"no HTTP MCP",
       {},
       no_http,
       "ACP reachable; task scope proof failed: ACP adapter lacks trusted task MCP scope capability",
       true},
      {"all good", {}, good, "ACP reachable", true},
  };
  for (const auto& c : cases) {
    std::vector<Argv> entries, handshakes;
    Options o = options();
    o.probe_acp = true;
    // Capturing by reference is fine because the callbacks run inside probe_with, within the same
    // round of the loop.
    o.entry_probe = [&](const Argv& argv) {
      entries.push_back(argv);
      return c.entry;
    };
    o.initialize_probe = [&](const Argv& argv) {
      handshakes.push_back(argv);
      return c.init;
    };
    auto agents = probe_with(std::move(o));
    const Argv argv{(bin() / "grok").string(), "agent", "--no-leader", "stdio"};
    EXPECT_EQ(agents[0].detail, c.detail) << c.what;
    // Exactly one call with the complete command line, so the entry check sees the same argv as
    // the handshake would.
    EXPECT_THAT(entries, ElementsAre(argv)) << c.what;
    EXPECT_EQ(handshakes.size(), c.handshake ? 1u : 0u) << c.what;
  }
}

TEST_F(Probe, OverridesChangeWhatIsStartedOrTurnAHarnessOff) {
  struct Case {
    const char* what;
    std::string id;
    AgentOverride override_;
    std::function<Want(Probe&)> want;
  };
  const Case cases[] = {
      {"codex disabled",
       "codex",
       {.enabled = false},
       [](Probe& p) {
         // The adapter and its CLI are both installed, yet path and argv stay empty because the
         // entry is not looked up. The CLI's path is still reported.
         return Want{.command = "codex-acp",
                     .availability = Availability::disabled,
                     .detail = "disabled by override",
                     .source = "override",
                     .enabled = false,
                     .underlying_cli_path = (p.bin() / "codex").string()};
       }},
      {"codex enabled changes nothing",
       "codex",
       {.enabled = true},
       [](Probe& p) {
         // Switching on what is already on leaves no trace: the source remains "built_in".
         const std::string entry = (p.adapter_bin() / "codex-acp").string();
         return unprobed("codex-acp", entry, Argv{entry}, "built_in", (p.bin() / "codex").string());
       }},
      {"grok arguments",
       "grok_build",
       {.acp_args = std::vector<std::string>{"--x"}},
       [](Probe& p) {
         // The given arguments take the place of "agent --no-leader stdio", and the source changes
         // with them.
         const std::string entry = (p.bin() / "grok").string();
         return unprobed("grok", entry, Argv{entry, "--x"}, "override");
       }},
      {"grok empty arguments",
       "grok_build",
       {.acp_args = std::vector<std::string>{}},
       [](Probe& p) {
         // An empty list is treated as no list: the usual arguments return and the source stays
         // "built_in".
         const std::string entry = (p.bin() / "grok").string();
         return unprobed("grok", entry, Argv{entry, "agent", "--no-leader", "stdio"});
       }},
      {"grok command on PATH",
       "grok_build",
       {.command = "mygrok"},
       [](Probe& p) {
         // The ACP arguments belong to a program called "grok" or "grok.exe"; under another name
         // it is started without any.
         const std::string entry = (p.bin() / "mygrok").string();
         return unprobed("mygrok", entry, Argv{entry}, "override");
       }},
      {"grok command missing",
       "grok_build",
       {.command = "/nope"},
       [](Probe&) {
         // A working grok is installed, but a missing override does not fall back to it. The
         // override's text appears in the detail only, and the command is empty.
         return Want{.command = "", .detail = "override command not found: /nope", .source = "override"};
       }},
      {"codex command outside the prefix",
       "codex",
       {.command = "/opt/x/agent"},
       [](Probe& p) {
         // The pinned adapter is installed here as well and is not used in place of the refused
         // one.
         return Want{.command = "",
                     .availability = Availability::adapter_missing,
                     .detail = "override adapter /opt/x/agent is not under the app-private prefix (" +
                               p.prefix_text() + "); install the pinned adapter",
                     .source = "override",
                     .underlying_cli_path = (p.bin() / "codex").string()};
       }},
      {"codex command naming the pinned adapter by path",
       "codex",
       {.command = "/somewhere/else/codex-acp"},
       [](Probe& p) {
         // The last component is enough to find the adapter in the prefix. The record shows that
         // short name and the real path, and nothing of the directory in the override.
         const std::string entry = (p.adapter_bin() / "codex-acp").string();
         return unprobed("codex-acp", entry, Argv{entry}, "override", (p.bin() / "codex").string());
       }},
      {"codex command: a program on PATH",
       "codex",
       {.command = "grok"},
       [](Probe& p) {
         // The program exists and is found on PATH, which would do for a native harness; an
         // adapter has to lie in the prefix.
         return Want{.command = "",
                     .availability = Availability::adapter_missing,
                     .detail = "override adapter grok is not under the app-private prefix (" +
                               p.prefix_text() + "); install the pinned adapter",
                     .source = "override",
                     .underlying_cli_path = (p.bin() / "codex").string()};
       }},
  };
  for (const auto& c : cases) {
    // Each row starts from the same fully equipped machine, so a difference in the record comes
    // from the override alone.
    reset();
    native("grok");
    native("mygrok");
    adapter("codex-acp");
    cli("codex");
    node22();
    int started = 0;
    Options o = options();
    o.overrides[c.id] = c.override_;
    // Probing on, but nothing may start: every check is counted instead.
    if (c.override_.enabled == false) {
      o.probe_acp = true;
      // Grok is installed too and would be checked now that probing is on, which would raise the
      // count. Switched off, it leaves no agent that could reach a callback.
      o.overrides["grok_build"] = {.enabled = false};
      o.entry_probe = [&](const Argv&) -> std::expected<void, std::string> {
        ++started;
        return {};
      };
      o.initialize_probe = [&](const Argv&) -> std::expected<nlohmann::json, std::string> {
        ++started;
        return std::unexpected(std::string("no"));
      };
    }
    auto agents = probe_with(std::move(o));
    expect_agent(find(agents, c.id), c.want(*this), c.what);
    EXPECT_EQ(started, 0) << c.what;
  }
}

// A link planted in the prefix is judged by what it points to: the scripted agent, outside the prefix.
TEST_F(Probe, AnOverrideLinkInThePrefixPointingOutIsRefused) {
  // A proper adapter sits beside the link, so the refusal below is not for want of one, and it
  // does not step in for the link.
  adapter("codex-acp");
  cli("codex");
  node22();
  const path link = adapter_bin() / "evil";
  testing_support::fs::create_symlink(FAKE_AGENT, link);
  Options o = options();
  o.overrides["codex"] = {.command = link.string()};
  auto agents = probe_with(std::move(o));
  // Position 2 is codex in the table order. The detail quotes the link as it was given and not its
  // target.
  expect_agent(agents[2],
               {.availability = Availability::adapter_missing,
                .detail = "override adapter " + link.string() + " is not under the app-private prefix (" +
                          prefix_text() + "); install the pinned adapter",
                .source = "override",
                .underlying_cli_path = (bin() / "codex").string()},
               "planted link");
}

TEST_F(Probe, PlatformLookupsFindApplicationsWithoutTheirPrograms) {
  std::vector<std::string> asked, resolved;
  Options o = options();
  o.os = "macos";
  // Used as text only: the callback below answers for the folders, so the directory need not
  // exist.
  o.home = "/h";
  // No program is found anywhere, which sends each harness on to the lookup of its application
  // folders.
  o.resolve_command = [&](std::string_view name) -> std::optional<path> {
    resolved.emplace_back(name);
    return std::nullopt;
  };
  o.dir_exists = [&](std::string_view dir) {
    asked.emplace_back(dir);
    // One hit comes from the table's own folders and one from the folder under the home directory,
    // so both sources are covered.
    return dir == "/Applications/Grok Build.app" || dir == "/h/Applications/Codex.app";
  };
  auto agents = probe_with(std::move(o));
  expect_agent(agents[0],
               {.command = "grok",
                .path = "/Applications/Grok Build.app",
                .status = Status::partial,
                .availability = Availability::partial,
                .detail = "Partial / CLI not on PATH"},
               "grok on macos");
  expect_agent(agents[2],
               {.command = "codex-acp",
                .path = "/h/Applications/Codex.app",
                .status = Status::partial,
                .availability = Availability::partial,
                .detail = "Partial / CLI not on PATH"},
               "codex in the user's applications");
  // The table's folders come before the user's, and the search stops at the first hit: after "Grok
  // Build.app" was found, the user's Grok.app is not asked for. The last harness contributes no
  // folder.
  EXPECT_THAT(asked, ElementsAre("/Applications/Grok.app", "/Applications/Grok Build.app",
                                 "/Applications/Claude.app", "/h/Applications/Claude.app",
                                 "/Applications/Codex.app", "/h/Applications/Codex.app"));
  // "claude" and "codex" are the product CLIs; the adapters' own names are missing because they
  // are not searched through this callback. No extensions are tried outside Windows.
  EXPECT_THAT(resolved, ElementsAre("grok", "grok-build", "grok-acp", "claude", "codex", "gemini"));

  test_support::EnvOverrides env;
  env.set("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  // Without the variable the probe has to fall back to "C:\Program Files", the start of the hit
  // expected below.
  env.unset("ProgramFiles");
  asked.clear();
  resolved.clear();
  o = options();
  o.os = "windows";
  o.resolve_command = [&](std::string_view name) -> std::optional<path> {
    resolved.emplace_back(name);
    // Answers only for the third candidate, so the lookup has to get past the plain name and
    // ".exe". The file need not exist, as nothing checks the entry with probing off.
    if (name == "gemini.cmd") return path("/w/gemini.cmd");
    return std::nullopt;
  };
  o.dir_exists = [&](std::string_view dir) {
    asked.emplace_back(dir);
    return dir == "C:\\Program Files\\Grok Build";
  };
  agents = probe_with(std::move(o));
  expect_agent(agents[3],
               {.command = "gemini.cmd",
                .path = "/w/gemini.cmd",
                .acp_argv = {"/w/gemini.cmd", "--acp"},
                .availability = Availability::available,
                .detail = "ACP entrypoint on PATH (ACP not probed)"},
               "gemini on windows");
  // The harness comes last in the table, so its three candidates are the last names asked for.
  EXPECT_THAT(std::vector(resolved.end() - 3, resolved.end()),
              ElementsAre("gemini", "gemini.exe", "gemini.cmd"));
  expect_agent(agents[0],
               {.command = "grok",
                .path = "C:\\Program Files\\Grok Build",
                .status = Status::partial,
                .availability = Availability::partial,
                .detail = "Partial / CLI not on PATH"},
               "grok on windows");
  // The per-user place is asked before the machine-wide one for each directory. The fourth
  // question is the hit that ends the search for grok.
  EXPECT_THAT(
      std::vector(asked.begin(), asked.begin() + 4),
      ElementsAre("C:\\Users\\u\\AppData\\Local\\Programs\\Grok", "C:\\Program Files\\Grok",
                  "C:\\Users\\u\\AppData\\Local\\Programs\\Grok Build", "C:\\Program Files\\Grok Build"));

  // Linux has no application folders to look at: nothing is partial there.
  asked.clear();
  o = options();
  o.dir_exists = [&](std::string_view dir) {
    asked.emplace_back(dir);
    // Answering yes to everything would make a record partial as soon as a folder was asked for,
    // so the empty list below is no accident of the machine.
    return true;
  };
  for (const auto& agent : probe_with(std::move(o))) EXPECT_NE(agent.status, Status::partial) << agent.id;
  EXPECT_THAT(asked, ::testing::IsEmpty());
}

TEST_F(Probe, UserAgentsAreLookedUpButNeverStarted) {
  const path program = native("myagent");
  const path pid_file = root() / "agent.pid";
  test_support::EnvOverrides env;
  env.set("FAKE_AGENT_PID_FILE", pid_file.string());
  // The third names an existing program but is disabled, so its path must stay empty. The last two
  // share an id, and both must come back, in list order and unmerged; one gives a bare name and
  // the other a full path.
  const std::vector<UserAgentSpec> specs = {
      {.id = "a", .name = "A", .command = "quillory-no-such"},
      {.id = "b", .name = "B", .command = "quillory-no-such", .auth_hint = "run x login"},
      {.id = "c", .name = "C", .command = "myagent", .enabled = false, .supports_session_mcp = false},
      {.id = "d", .name = "D", .command = "myagent", .acp_args = {"--acp"}},
      {.id = "d", .name = "D again", .command = program.string()},
  };
  const std::string found = program.string();
  for (bool probe : {false, true}) {
    Options o = options();
    o.user_agents = specs;
    o.probe_acp = probe;
    auto agents = probe_with(std::move(o));
    // Four built-in records and the five from the list, whether or not anything was found.
    ASSERT_EQ(agents.size(), 9u);
    // Holds just the three fields that probing changes for a user's agent; the rest of the record
    // is the same in both rounds.
    const Want ok =
        probe ? Want{.status = Status::ready,
                     .availability = Availability::available,
                     .detail = "ACP reachable"}
              : Want{.availability = Availability::available, .detail = "found on PATH (ACP not probed)"};
    const Want want[] = {
        {.command = "quillory-no-such", .detail = "not found on PATH", .source = "user"},
        {.command = "quillory-no-such", .detail = "not found on PATH (run x login)", .source = "user"},
        {.command = "myagent",
         .availability = Availability::disabled,
         .detail = "disabled",
         .source = "user",
         .enabled = false},
        {.command = "myagent",
         .path = found,
         .acp_argv = {found, "--acp"},
         .status = ok.status,
         .availability = ok.availability,
         .detail = ok.detail,
         .source = "user"},
        {.command = found,
         .path = found,
         .acp_argv = {found},
         .status = ok.status,
         .availability = ok.availability,
         .detail = ok.detail,
         .source = "user"},
    };
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Taken by position after the four built-in records, because a search by id would give the
      // first "d" twice.
      const Agent& agent = agents[4 + i];
      EXPECT_EQ(agent.id, specs[i].id);
      EXPECT_EQ(agent.name, specs[i].name);
      EXPECT_EQ(agent.acp_kind, AcpKind::native);
      EXPECT_EQ(agent.supports_session_mcp, specs[i].supports_session_mcp);
      expect_agent(agent, want[i], specs[i].id + (probe ? " probed" : ""));
    }
  }
  // The program is a script around the scripted agent, which would have written its process id
  // here had it been started. Ready therefore rests on the entry check alone.
  EXPECT_FALSE(testing_support::fs::exists(pid_file)) << "a user-defined agent was started";

  Options o = options();
  o.user_agents = {specs[3]};
  o.probe_acp = true;
  // A failing entry check makes a user's agent unreachable, with a wording of its own that differs
  // from the built-in one.
  o.entry_probe = [](const Argv&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("boom"));
  };
  auto agents = probe_with(std::move(o));
  EXPECT_EQ(agents[4].availability, Availability::acp_unreachable);
  EXPECT_EQ(agents[4].detail, "CLI found; ACP not reachable: boom");
}

TEST_F(Probe, DefaultEntryCheckNamesWhatIsMissing) {
  const path grok = native("grok");
  struct Case {
    Argv command;
    // nullopt removes PATH from the environment, which gives another error than a PATH without the
    // program.
    std::optional<std::string> path_env;
    std::string error;  // empty: passes
  };
  // The backslash makes "sub\agent" a path, so the error speaks of a binary and not of a search. A
  // directory is refused since it is not a regular file, and a full path passes even without PATH.
  const Case cases[] = {
      {{}, bin().string(), "no command"},
      {{"/nope/agent"}, bin().string(), "binary not found: /nope/agent"},
      {{"sub\\agent"}, bin().string(), "binary not found: sub\\agent"},
      {{bin().string()}, bin().string(), "binary not found: " + bin().string()},
      {{"quillory-no-such"}, bin().string(), "cannot find binary path"},
      {{"grok"}, std::nullopt, "no path to search and provided name is not an absolute path"},
      {{"grok", "agent"}, bin().string(), ""},
      {{grok.string()}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test_support::EnvOverrides env;
    // Set anew for each row, since the check reads PATH at the time of the call.
    env.assign("PATH", c.path_env);
    auto result = default_acp_probe(c.command);
    const std::string shown = c.command.empty() ? "[]" : c.command[0];
    if (c.error.empty())
      EXPECT_TRUE(result) << shown << ": " << result.error();
    else
      EXPECT_EQ(result ? "" : result.error(), c.error) << shown;
  }
}

TEST_F(Probe, PrefixTextFollowsTheStateDirectoryAndCreatesNothing) {
  EXPECT_EQ(adapter_prefix_text(), (state() / "adapters").string());
  // Asked after the call, to show that working out the text did not create the state directory.
  EXPECT_FALSE(testing_support::fs::exists(state()));
  test_support::EnvOverrides env;
  // The variable moves the state directory and the text follows, although no such directory need
  // exist.
  env.set("QUILLORY_DESKTOP_HOME", "/elsewhere/q");
  EXPECT_EQ(adapter_prefix_text(), "/elsewhere/q/adapters");
}

TEST_F(Probe, WorkerTakesTheFirstUsableBuiltInHarness) {
  // What an adapter has to answer to become ready: HTTP support for MCP and a scope attestation
  // that names the pinned adapter. A native agent would need only the first part.
  const nlohmann::json pinned = {{"protocolVersion", 1},
                                 {"agentCapabilities", {{"mcpCapabilities", {{"http", true}}}}},
                                 {"capabilities",
                                  {{"mcp",
                                    {{"scopeAttestation",
                                      {{"version", 1},
                                       {"endpoint", "session/new"},
                                       {"credential", "session_scoped"},
                                       {"provenance", "pinned_adapter"}}}}}}}};
  // The program is a bare name here, which tells this fallback apart from a grok that was found
  // and is given by its full path.
  const Argv fallback{"grok", "agent", "--no-leader", "stdio"};
  struct Case {
    const char* what;
    // Receives the options as well as the machine, so a row can switch harnesses off or replace
    // callbacks.
    std::function<void(Probe&, Options&)> setup;
    std::function<std::optional<Argv>(Probe&)> want;
  };
  auto all = [](Options& o, std::initializer_list<std::string_view> ids) {
    for (auto id : ids) o.overrides[std::string(id)] = {.enabled = false};
  };
  // The fallback is grok's command line, so it is not offered once grok is switched off: with
  // nothing else found, the second row expects none at all.
  const Case cases[] = {
      {"all four disabled",
       [&](Probe& p, Options& o) {
         // Grok is installed, so the missing result comes from the switches and not from an empty
         // machine.
         p.native("grok");
         all(o, {"grok_build", "claude_code", "codex", "gemini_cli"});
       },
       [](Probe&) { return std::nullopt; }},
      {"grok disabled, nothing found", [&](Probe&, Options& o) { all(o, {"grok_build"}); },
       [](Probe&) { return std::nullopt; }},
      {"nothing found", [](Probe&, Options&) {}, [&](Probe&) { return fallback; }},
      {"only grok-acp", [](Probe& p, Options&) { p.native("grok-acp"); },
       [](Probe& p) { return Argv{(p.bin() / "grok-acp").string()}; }},
      {"claude ready beats grok found but unreachable",
       [&](Probe& p, Options& o) {
         p.native("grok");
         p.adapter("claude-agent-acp");
         p.cli("claude");
         p.node22();
         o.probe_acp = true;
         o.initialize_probe = [&](const Argv& argv) -> std::expected<nlohmann::json, std::string> {
           // Only the adapter gets a good reply. Grok stands earlier in the table, but a later
           // harness that is ready goes before one that did not answer.
           if (argv[0].ends_with("claude-agent-acp")) return pinned;
           return std::unexpected(std::string("timeout"));
         };
       },
       [](Probe& p) { return Argv{(p.adapter_bin() / "claude-agent-acp").string()}; }},
      {"claude lacks its cli, codex found",
       [](Probe& p, Options&) {
         // This adapter has a command line in its record but no product CLI, so the choice must
         // pass over it and take the next harness.
         p.adapter("claude-agent-acp");
         p.adapter("codex-acp");
         p.cli("codex");
         p.node22();
       },
       [](Probe& p) { return Argv{(p.adapter_bin() / "codex-acp").string()}; }},
      {"both adapters without node, gemini found",
       [](Probe& p, Options&) {
         // Without node neither adapter can run, although adapters and CLIs are all present. The
         // native harness at the end of the table needs neither.
         p.adapter("claude-agent-acp");
         p.cli("claude");
         p.adapter("codex-acp");
         p.cli("codex");
         p.native("gemini");
       },
       [](Probe& p) {
         return Argv{(p.bin() / "gemini").string(), "--acp"};
       }},
      {"grok found but unreachable: the bare command line, not its path",
       [&](Probe& p, Options& o) {
         // An agent that failed its handshake is not usable, so its path must not appear. The
         // fallback names the same program, but only by its bare name.
         p.native("grok");
         o.probe_acp = true;
         o.initialize_probe = [](const Argv&) -> std::expected<nlohmann::json, std::string> {
           return std::unexpected(std::string("timeout"));
         };
       },
       [&](Probe&) { return fallback; }},
      {"a partial agent never",
       [](Probe&, Options& o) {
         // With every folder present the harnesses that have an application are partial; such
         // records have no command line to give.
         o.os = "macos";
         o.dir_exists = [](std::string_view) { return true; };
       },
       [&](Probe&) { return fallback; }},
      {"a ready user agent never, even under a built-in id",
       [](Probe& p, Options& o) {
         // Probing makes both user agents ready, while no built-in harness is found. Telling them
         // apart by id alone would pick the first one.
         p.native("mine");
         o.probe_acp = true;
         o.user_agents = {{.id = "grok_build", .name = "Mine", .command = "mine"},
                          {.id = "other", .name = "Other", .command = "mine"}};
       },
       [&](Probe&) { return fallback; }},
  };
  for (const auto& c : cases) {
    reset();
    Options o = options();
    c.setup(*this, o);
    // The options are moved in because the row's callbacks are used up by the probe; the next row
    // builds fresh ones.
    EXPECT_EQ(resolve_worker_acp_cmd(std::move(o)), c.want(*this)) << c.what;
  }
}

// Against agents that are not ours: the SDK-built agent and the real Gemini CLI, each as `gemini`.
class ProbePeers : public Probe {
 protected:
  // A skip here also keeps the test body from running. The search uses the saved PATH, because the
  // fixture has replaced the current one by the time this runs.
  void SetUp() override {
    auto found = process::find_program("node", ORIGINAL_PATH);
    if (!found) GTEST_SKIP() << "node is not on PATH";
    node_ = found->string();
  }
  void gemini_runs(const path& script_file) {
    // exec puts node in the shell's place, so the process that the probe starts and ends is the
    // agent itself. The harness's own arguments are passed on behind the script's name.
    script(bin() / "gemini", "exec " + node_ + " " + script_file.string() + " \"$@\"");
  }

  std::string node_;
};

TEST_F(ProbePeers, SdkAgentIsReachableAndFailsTheProofWhenAttestationIsRequired) {
  const path peers = QUILLORY_PEERS_DIR;
  if (!testing_support::fs::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk"))
    GTEST_SKIP() << "testing/peers/node_modules is missing (scripts/setup installs it)";
  gemini_runs(peers / "acp_agent.mjs");
  // The agent sends no attestation. A native agent gets by without one until the setting demands
  // it, so the same agent passes the first round and fails the second.
  for (bool required : {false, true}) {
    // The setting goes through the saved state and not through the options, which have no field
    // for it in this test. It is written before the probe so that the proof takes it into account.
    auto saved = config::update([required](config::State& s) { s.require_mcp_attestation = required; });
    ASSERT_TRUE(saved) << saved.error().text();
    Options o = options();
    o.probe_acp = true;
    o.acp_timeout = 30s;
    auto agents = probe_with(std::move(o));
    EXPECT_EQ(agents[3].detail, required
                                    ? "ACP reachable; task scope proof failed: ACP adapter lacks trusted "
                                      "task MCP scope capability"
                                    : "ACP reachable")
        << to_json(agents[3]);
  }
}

TEST_F(ProbePeers, RealGeminiCliIsReachable) {
  const path bundle = path(QUILLORY_PEERS_DIR) / "gemini" / "node_modules" / "@google" / "gemini-cli" /
                      "bundle" / "gemini.js";
  if (!testing_support::fs::exists(bundle))
    GTEST_SKIP() << "the Gemini CLI peer is not installed (scripts/setup installs it)";
  gemini_runs(bundle);
  Options o = options();
  o.probe_acp = true;
  // It starts slowly (seconds of CPU before it reads stdin), and more so on a loaded machine.
  o.acp_timeout = 60s;
  auto agents = probe_with(std::move(o));
  // The agent counts as native, so it becomes ready on the strength of its handshake, with no
  // adapter, product CLI or runtime lookup in between.
  EXPECT_EQ(agents[3].status, Status::ready) << to_json(agents[3]);
  EXPECT_EQ(agents[3].detail, "ACP reachable");
}

}  // namespace
}  // namespace quillory::discover
