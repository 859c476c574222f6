// The reads under the repository owner's own git configuration: whatever it sets about how git
// prints, the answers are those of git's defaults, and a diff sent back unchanged as a patch
// stages, unstages and discards the very files it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "workspace/git_read.hpp"
#include "workspace/git_test_util.hpp"
#include "workspace/git_write.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace git_owner_config_test {

namespace fs = std::filesystem;
using test::error_of;
using test::GitRepo;

std::string text_of(const proto::ContentPage& page) { return std::string(page.bytes.begin(), page.bytes.end()); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "[" + part + "]";
  return out;
}

// Everything the reads answer, as text, so that a difference shows where it lies.
std::string answers(const GitRunner& git, const std::string& signed_commit) {
  std::string out;
  auto status = handle_git_status(git);
  if (!status) return "status: " + error_of(status);
  out += "branch " + status->branch + " " + status->fingerprint + "\n";
  for (const auto& c : status->changes) {
    out +=
        "change " + c.path + " from " + c.old_path.value_or("-") + " " + c.status + (c.staged ? " staged" : "") + "\n";
  }
  for (const proto::GitDiffTarget& target :
       {proto::GitDiffTarget{proto::diff_target::WorkingTree{}}, proto::GitDiffTarget{proto::diff_target::Staged{}}}) {
    auto page = handle_git_diff(git, target, std::nullopt, kGitDiffPageLimit);
    out += "diff\n" + (page ? text_of(*page) : error_of(page)) + "\n";
  }
  auto item_text = [](const proto::GitHistoryItem& i) {
    return i.oid + " " + i.short_oid + " " + i.subject + " " + i.author + " " + std::to_string(i.authored_at_unix_ms) +
           " " + joined(i.decorations) + " " + joined(i.parent_oids) + "\n";
  };
  auto history = handle_git_history(git, "", "", "", std::nullopt, 20);
  if (!history) return out + "history: " + error_of(history);
  for (const auto& item : history->items) out += "commit " + item_text(item);
  auto detail = handle_git_commit_detail(git, signed_commit, std::nullopt, kGitDiffPageLimit);
  if (!detail) return out + "detail: " + error_of(detail);
  out += "detail " + item_text(detail->item) + detail->body + "\n";
  for (const auto& c : detail->changed_paths) out += "changed " + c.path + " " + c.status + "\n";
  return out + text_of(detail->diff);
}

// One setting (or a few of a kind) of the owner's ~/.gitconfig.
struct Row {
  std::string name;
  std::string config;
  bool in_subdirectory = false;   // the project is the repository's `dir`
  std::string attributes = {};    // .git/info/attributes while the row runs
  std::string diff_options = {};  // GIT_DIFF_OPTS in the environment, as the owner's shell may set it
};

TEST(GitOwnerConfig, ReadsAnswerAsWithGitsDefaultsAndTheirDiffsApplyWhereTheyPoint) {
  GitRepo repo;
  // Signs and checks as gpg would, reporting every check on stderr, which git prints along with
  // a commit when it shows signatures.
  const fs::path gpg = repo.tmp() / "gpg";
  qv::testing::write_file(gpg,
                          "#!/bin/sh\n"
                          "case \"$*\" in *--verify*) echo 'gpg: Good signature from \"Ada\"' >&2; "
                          "echo '[GNUPG:] GOODSIG 0 Ada'; exit 0 ;; esac\n"
                          "cat > /dev/null; echo '[GNUPG:] SIG_CREATED ' >&2\n"
                          "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nc2ln\\n-----END PGP SIGNATURE-----\\n'\n");
  fs::permissions(gpg, fs::perms::owner_all);

  // dir/file.txt and file.txt hold the same text: a patch that loses one level of its paths
  // still applies, to the wrong file. The blank line is context of the change.
  const std::string lines = "1\n2\n\n3\n4\n5\n6\n";
  const std::string changed = "1\n2\n\n3\nfour\n5\n6\n";
  repo.file("file.txt", lines);
  repo.file("dir/file.txt", lines);
  repo.file("dir/\xC3\xA9.txt", "\xC3\xA9 1\n");
  repo.file("dir/old.txt", "old\n");
  repo.commit_all("one");
  repo.git("mv dir/old.txt dir/new.txt");
  repo.file("dir/\xC3\xA9.txt", "\xC3\xA9 2\n");
  repo.git("add -A && git -c gpg.program='" + gpg.string() + "' commit -q -S -m 'r\xC3\xA9named \xC3\xBCn\xC3\xAF'");
  repo.git("tag v1");
  const std::string signed_commit = repo.head();
  auto edit_work_tree = [&] {
    repo.file("dir/file.txt", changed);
    repo.file("dir/\xC3\xA9.txt", "\xC3\xA9 3\n");
  };
  edit_work_tree();
  repo.git("mv dir/new.txt dir/newer.txt");
  repo.file("dir/untracked.txt", "u\n");

  // What the index and the work tree hold, read by a git that ignores the owner's settings.
  auto neutral = [&](const std::string& args) {
    return test::sh(repo.root(), "GIT_CONFIG_GLOBAL=/dev/null git " + args);
  };
  auto indexed = [&](const std::string& path) { return neutral("cat-file blob ':" + path + "'"); };
  auto on_disk = [&](const std::string& path) { return qv::testing::read_file(repo.root() / path); };

  const fs::path owner_config = repo.tmp() / ".gitconfig";
  const fs::path attributes = repo.root() / ".git/info/attributes";
  // Settings share a row where they do not hide each other: each row costs a few dozen git runs.
  const Row rows[] = {
      {"no prefixes, unquoted names, long ids, no context, empty blank lines, colour, an external diff and a text "
       "conversion",
       "[diff]\n\tnoprefix = true\n\tcontext = 0\n\tsuppressBlankEmpty = true\n\texternal = " +
           (repo.tmp() / "no-such-diff").string() +
           "\n[diff \"upper\"]\n\ttextconv = sed -e s/o/0/g\n[core]\n\tquotePath = false\n\tabbrev = 12\n"
           "[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n\tbranch = always\n",
       false, "*.txt diff=upper\n"},
      {"a sub-directory project with relative paths, mnemonic prefixes and no context from the environment",
       "[diff]\n\trelative = true\n\tmnemonicPrefix = true\n",
       true,
       {},
       "--unified=0"},
      {"no rename detection, status and column settings, another log encoding, full and filtered decorations, "
       "signatures shown and the log's formats",
       "[diff]\n\trenames = false\n[status]\n\trenames = false\n\tshort = true\n\tbranch = true\n"
       "\tshowUntrackedFiles = no\n\trelativePaths = false\n[column]\n\tui = always\n"
       "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n[log]\n\tdecorate = full\n\tshowSignature = true\n"
       "\texcludeDecoration = refs/tags/*\n\tinitialDecorationSet = all\n"
       "\tabbrevCommit = true\n\tdate = relative\n\tfollow = true\n[format]\n\tpretty = oneline\n"
       "[gpg]\n\tprogram = " +
           gpg.string() + "\n"},
  };

  std::map<bool, std::string> defaults;
  for (bool sub : {false, true}) {
    defaults[sub] = answers(repo.runner(sub ? repo.root() / "dir" : fs::path()), signed_commit);
  }
  ASSERT_NE(defaults[false].find("change dir/newer.txt from dir/new.txt renamed staged"), std::string::npos)
      << defaults[false];
  ASSERT_NE(defaults[false].find("--- a/dir/file.txt\n+++ b/dir/file.txt\n"), std::string::npos) << defaults[false];

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    qv::testing::write_file(owner_config, row.config);
    if (!row.attributes.empty()) qv::testing::write_file(attributes, row.attributes);
    if (!row.diff_options.empty()) repo.env().set("GIT_DIFF_OPTS", row.diff_options);
    auto git = repo.runner(row.in_subdirectory ? repo.root() / "dir" : fs::path());
    EXPECT_EQ(answers(git, signed_commit), defaults[row.in_subdirectory]);

    auto diff = handle_git_diff(git, proto::diff_target::WorkingTree{}, std::nullopt, kGitDiffPageLimit);
    ASSERT_TRUE(diff.ok()) << error_of(diff);
    const std::string patch = text_of(*diff);
    // Staged, as a hunk's "stage" sends it: the files it names change in the index, no other.
    auto staged = handle_git_apply_patch(git, patch, false, true);
    EXPECT_TRUE(staged.ok()) << error_of(staged);
    EXPECT_EQ(indexed("dir/file.txt"), changed);
    EXPECT_EQ(indexed("dir/\xC3\xA9.txt"), "\xC3\xA9 3\n");
    EXPECT_EQ(indexed("file.txt"), lines);
    // Discarded from the work tree, reversed, as a hunk's "discard" sends it.
    auto discarded = handle_git_apply_patch(git, patch, true, false);
    EXPECT_TRUE(discarded.ok()) << error_of(discarded);
    EXPECT_EQ(on_disk("dir/file.txt"), lines);
    EXPECT_EQ(on_disk("dir/\xC3\xA9.txt"), "\xC3\xA9 2\n");
    EXPECT_EQ(on_disk("file.txt"), lines);

    fs::remove(owner_config);
    fs::remove(attributes);
    repo.env().unset("GIT_DIFF_OPTS");
    // Whatever a patch reached, the next row starts where this one did.
    neutral("checkout -q HEAD -- file.txt dir/file.txt 'dir/\xC3\xA9.txt'");
    edit_work_tree();
  }
}

}  // namespace git_owner_config_test
}  // namespace qv::workspace
