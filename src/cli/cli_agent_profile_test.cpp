#include <gtest/gtest.h>

#include <fstream>

#include "base/platform_words.h"
#include "cli/cli_agent.h"
#include "cli/cli_agent_test_support.h"
#include "cloud/runtimeapi.h"
#include "profiles/agent_profiles.h"
#include "service/run_permission.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::cli {
namespace {

namespace fs = std::filesystem;
using testing_support::lines_of;
using testing_support::Ran;
using testing_support::Words;

class AgentProfileCommand : public testing_support::AgentMachine {
 protected:
  AgentProfileCommand() { fs::create_directories(work()); }

  fs::path work() const { return home() / "work"; }

  Ran run(const Words& words) {
    return capture([&] { return cmd_agent(Words(words)); });
  }
  // The words after "agent", as the dispatcher hands them on, through the whole agent command.
  Ran profile(Words words) {
    words.insert(words.begin(), "profile");
    return run(words);
  }
  std::string create(const std::string& name, Words more = {}) {
    Words words = {"create", "--name", name, "--harness", "codex", "--workspace", work().string()};
    words.insert(words.end(), more.begin(), more.end());
    auto ran = profile(words);
    EXPECT_TRUE(ran.result) << ran.error();
    auto all = agent_profiles::list();
    EXPECT_TRUE(all && !all->empty());
    return all && !all->empty() ? all->back().id : std::string();
  }
  static std::optional<agent_profiles::AgentProfile> stored(const std::string& id) {
    auto found = agent_profiles::get(id);
    EXPECT_TRUE(found);
    return found.value_or(std::nullopt);
  }
};

TEST_F(AgentProfileCommand, ListCreateShowAndEdit) {
  auto ran = profile({});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "no agent profiles yet (quillory agent profile create --help)\n");

  ran = profile({"create", "--name", "Writer", "--description", "Drafts", "--harness", "codex", "--workspace",
                 work().string(), "--mcp", "notes", "--mcp", "files", "--prompt", "first", "--prompt",
                 "Be brief"});
  ASSERT_TRUE(ran.result) << ran.error();
  const auto all = agent_profiles::list();
  ASSERT_TRUE(all && all->size() == 1u);
  const auto& made = all->front();
  EXPECT_EQ(lines_of(ran.out), (std::vector<std::string>{
                                   "created Writer (" + made.id + ")",
                                   "local only: prompt, model, workspaces, mcp allowances",
                                   "publish with: quillory agent profile publish " + made.id + " --yes",
                               }));
  EXPECT_EQ(made.purpose, "Drafts");
  EXPECT_EQ(made.identity_prompt, "Be brief");
  ASSERT_EQ(made.workspaces.size(), 1u);
  EXPECT_EQ(made.workspaces[0].source, "manual");
  EXPECT_EQ(made.mcp.mode, "inherit");
  EXPECT_EQ(made.mcp.allow, (std::vector<std::string>{"quillory", "notes", "files"}));

  ran = profile({"list"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out,
            made.id + "  Writer  harness=codex  model=(harness default)  workspaces=1  published=false\n");

  ran = profile({"show", made.id});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, agent_profiles::to_pretty(made));

  // Only an effort: the model is sent with an empty id. A repeated flag keeps its last value.
  ran = profile({"edit", made.id, "--effort", "high", "--name", "A", "--name", "Editor"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "updated Editor (" + made.id + ")\n");
  auto edited = stored(made.id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->model.id, "");
  EXPECT_EQ(edited->model.effort, "high");
  EXPECT_EQ(edited->purpose, "Drafts");  // not given, kept
  EXPECT_EQ(edited->workspaces, made.workspaces);
}

TEST_F(AgentProfileCommand, RefusalsChangeNothing) {
  const auto id = create("Writer");
  const auto before = agent_profiles::list();
  ASSERT_TRUE(before);
  const fs::path missing = root() / "no-such-prompt.txt";
  const fs::path bad_utf8 = root() / "bad.txt";
  std::ofstream(bad_utf8) << "ok \xff\xfe";
  struct Case {
    Words words;
    std::string error;
  };
  for (const auto& [words, error] : std::vector<Case>{
           {{"frob"},
            "unknown agent profile subcommand \"frob\" (list|show|create|edit|delete|publish|unpublish)"},
           {{"show"}, "usage: quillory agent profile show <id>"},
           {{"show", "nope"}, "unknown agent profile \"nope\""},
           {{"edit"}, "usage: quillory agent profile edit <id> [--name …]"},
           {{"edit", id, "--harness", "gemini_cli"}, "unknown agent profile edit flag \"--harness\""},
           {{"edit", id, "--mcp", "x"}, "unknown agent profile edit flag \"--mcp\""},
           {{"edit", id, "--name"}, "--name requires a value"},
           {{"create", "--name", "B", "--color", "red"}, "unknown agent profile create flag \"--color\""},
           {{"create", "--name", "B", "--workspace"}, "--workspace requires a value"},
           {{"create", "--name", "B", "--prompt-file", missing.string()},
            missing.string() + ": No such file or directory"},
           {{"create", "--name", "B", "--prompt-file", bad_utf8.string()},
            bad_utf8.string() + ": stream did not contain valid UTF-8"},
           {{"delete"}, "usage: quillory agent profile delete <id>"},
           {{"publish"}, "usage: quillory agent profile publish <id> --yes"},
           {{"unpublish"}, "usage: quillory agent profile publish <id> --yes"},
           {{"publish", id},
            "consent required: --yes sends this agent's id, name, status, harness family, and face to "
            "Quillory "
            "(never its prompt, model, paths, or MCP servers)"},
       }) {
    const auto ran = profile(words);
    EXPECT_EQ(ran.error(), error) << words.front();
    EXPECT_EQ(ran.out, "") << words.front();
  }
  // The store's own validation decides a create without a harness.
  EXPECT_FALSE(profile({"create", "--name", "B"}).result);
  EXPECT_EQ(agent_profiles::list().value(), *before);
}

TEST_F(AgentProfileCommand, PromptFileAndPromptReplaceEachOtherInOrder) {
  const fs::path file = root() / "prompt.txt";
  std::ofstream(file) << "From the file\n";
  const auto from_file = create("A", {"--prompt", "typed", "--prompt-file", file.string()});
  EXPECT_EQ(stored(from_file)->identity_prompt, "From the file");  // the store trims the line end
  const auto typed = create("B", {"--prompt-file", file.string(), "--prompt", "typed"});
  EXPECT_EQ(stored(typed)->identity_prompt, "typed");
}

TEST_F(AgentProfileCommand, ANameCollisionWarnsButCreates) {
  create("Writer");
  const auto ran =
      profile({"create", "--name", " writer ", "--harness", "gemini_cli", "--workspace", work().string()});
  ASSERT_TRUE(ran.result) << ran.error();
  const auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 5u) << ran.out;
  EXPECT_TRUE(lines[1].starts_with("warning: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("suggestion: rename with --name \"")) << lines[2];
  EXPECT_EQ(agent_profiles::list()->size(), 2u);
}

TEST_F(AgentProfileCommand, PublishFollowsTheSharedRules) {
  const auto id = create("Writer");
  // Without a recorded run permission the shared action refuses; its headline and text make the line.
  auto ran = profile({"publish", id, "--yes"});
  ASSERT_FALSE(ran.result);
  EXPECT_TRUE(ran.error().starts_with(platform_words::adapt_fixed(
      "Choose how agents may run on this Mac first: Unattended work needs Restricted or Standard run.")))
      << ran.error();
  EXPECT_FALSE(stored(id)->cloud.published);

  ASSERT_TRUE(actions::set_run_permission(actions::RUN_STANDARD).ok);
  ran = profile({"publish", id, "-y"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "published Writer (" + id + ")\n");
  EXPECT_TRUE(stored(id)->cloud.published);

  ran = profile({"unpublish", id});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "unpublished Writer (" + id + ")\n");
  EXPECT_FALSE(stored(id)->cloud.published);
  EXPECT_EQ(stored(id)->cloud.cloud_agent_id, id);  // kept, so a later delete reaches the cloud
}

TEST_F(AgentProfileCommand, DeleteRemovesTheCloudAgentFirstAndKeepsTheProfileWhenItCannot) {
  fake_cloud::FakeCloud cloud;
  ASSERT_TRUE(config::update([&](config::State& s) { s.base_url = cloud.base_url(); }));
  ASSERT_TRUE(actions::set_run_permission(actions::RUN_STANDARD).ok);
  const auto local = create("Local");
  const auto published = create("Shared");
  ASSERT_TRUE(profile({"publish", published, "--yes"}).result);

  auto ran = profile({"delete", "nope"});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "no profile nope\n");

  ran = profile({"delete", local});
  ASSERT_TRUE(ran.result) << ran.error();
  EXPECT_EQ(ran.out, "deleted " + local + "\n");
  EXPECT_TRUE(cloud.requests().empty());

  // Signed out: the cloud agent cannot go, so the profile stays.
  ran = profile({"delete", published});
  EXPECT_EQ(ran.error(), "cannot delete a published agent without an authenticated Quillory session");
  EXPECT_TRUE(stored(published));

  ASSERT_TRUE(fake_cloud::sign_in_state(cloud).stored);
  cloud.force_reply("DELETE", "/agent-runtime/v1/agents/" + published, 500, R"({"error":"boom"})");
  ran = profile({"delete", published});
  EXPECT_EQ(ran.error(), "DELETE /agent-runtime/v1/agents/" + published + ": boom");
  EXPECT_TRUE(stored(published));
}

}  // namespace
}  // namespace quillory::cli
