// The bash completion of quenra-cli, run in a child bash as bash runs it: through the function
// that `complete -p quenra-cli` names, with COMP_WORDS and COMP_CWORD set.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

using Words = std::vector<std::string>;

// What the completion offers for the last word of words (words[0] is "quenra-cli").
std::set<std::string> complete(const Words& words) {
  static const char* const kScript = R"(
source "$1" || exit 3
shift
spec=$(complete -p quenra-cli) || exit 4
function=${spec#*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" quenra-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";
  Words argv = {"bash", "-c", kScript, "bash", QUENRA_COMPLETION_SCRIPT};
  argv.insert(argv.end(), words.begin(), words.end());
  const base::ProcessResult r = base::run_process(argv, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> offered;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

// The subcommands and option names a --help lists (CLI11's layout: a section title, then one
// entry per line indented by two blanks; longer indents continue the entry above).
std::set<std::string> help_entries(const Words& arguments, const std::string& section) {
  const base::ProcessResult r = testsupport::run_cli(arguments);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> entries;
  std::string current;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') current = line;
    if (current != section || line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');) entries.insert(name);
  }
  return entries;
}

TEST(Completion, IsValidBashAndRegistersForQuenraCli) {
  const base::ProcessResult syntax = base::run_process({"bash", "-n", QUENRA_COMPLETION_SCRIPT}, 60000);
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  const base::ProcessResult spec = base::run_process(
      {"bash", "-c", "source \"$1\" && complete -p quenra-cli", "bash", QUENRA_COMPLETION_SCRIPT}, 60000);
  EXPECT_EQ(spec.exit_code, 0) << spec.err;
  EXPECT_NE(spec.out.find(" -F "), std::string::npos) << spec.out;
}

TEST(Completion, CompletesSubcommandsOptionsAndTheirValues) {
  const std::string dir = testsupport::make_temp_dir("completion");
  ASSERT_TRUE(testsupport::write_bytes(dir + "/clip.mov", {0}));
  const struct {
    Words words;
    std::set<std::string> expected;
  } cases[] = {
      {{"quenra-cli", "de"}, {"denoise"}},
      {{"quenra-cli", "--v"}, {"--verbose", "--version"}},
      {{"quenra-cli", "--threads", "4", "de"}, {"denoise"}},
      {{"quenra-cli", "--threads", ""}, {}},
      {{"quenra-cli", "denoise", "--mo"}, {"--mode", "--motion"}},
      {{"quenra-cli", "denoise", "in", "--mode", ""}, {"hq", "bl", "nlm"}},
      {{"quenra-cli", "preview", "--mode", ""}, {"hq", "bl", "nlm"}},
      {{"quenra-cli", "denoise", "--format", "c"}, {"cineform"}},
      {{"quenra-cli", "make-test-clip", "--bits", ""}, {"12", "14"}},
      {{"quenra-cli", "denoise", "--window", ""}, {}},  // a number: nothing to offer
      {{"quenra-cli", "probe", dir + "/cl"}, {dir + "/clip.mov"}},
      {{"quenra-cli", "denoise", "--hot-pixels", dir + "/c"}, {dir + "/clip.mov"}},
      {{"quenra-cli", "denoise", "--window", "5", dir + "/c"}, {dir + "/clip.mov"}},
      {{"quenra-cli", "unknown", "--"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    EXPECT_EQ(complete(c.words), c.expected) << line;
  }
}

// A subcommand or option added to the program and not to the completion fails here.
TEST(Completion, OffersExactlyWhatEachHelpLists) {
  const std::set<std::string> commands = help_entries({"--help"}, "Subcommands:");
  ASSERT_GE(commands.size(), 10u);
  std::set<std::string> top = help_entries({"--help"}, "Options:");
  EXPECT_TRUE(top.count("--version"));
  top.insert(commands.begin(), commands.end());
  EXPECT_EQ(complete({"quenra-cli", ""}), top);
  for (const std::string& command : commands) {
    const std::set<std::string> options = help_entries({command, "--help"}, "Options:");
    EXPECT_TRUE(options.count("--help")) << command;
    EXPECT_EQ(complete({"quenra-cli", command, "-"}), options) << command;
  }
}

}  // namespace
