/*
 * Checks reads, appends and whole-file replacements against real files in a fresh temporary
 * folder. Writers go through a side file next to the target, so the tests look at three things
 * after a write: the target's bytes, its 0600 mode and that no side file is left. Links, FIFOs,
 * folders and leftovers are put in the way to show that a call refuses them or clears them without
 * touching another file. Inode numbers tell a file that was left alone from one that was replaced
 * by equal bytes.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/line_reader.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Gives 0 when stat fails, so a missing file compares unequal to the file written after it. stat
// follows links, so for a link this is the target's inode.
uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

TEST(Files, WriteThroughTmpReplacesWholeAndLeavesNoTmp) {
  test::TempDir dir;
  const std::string p = dir.file("zorv_today.json");
  ASSERT_TRUE(write_through_tmp(p, "{\"a\":1}"));
  ASSERT_TRUE(write_through_tmp(p, "{}"));
  EXPECT_EQ(test::read_text(p), "{}");
  EXPECT_FALSE(file_exists(p + ".tmp"));
  // Parent folders are not created: a missing one is an error that carries the system's own words.
  auto missing = write_through_tmp(dir.file("no/such/folder.json"), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

// Equal bytes are not enough to skip the write. The mode, the number of names and a leftover side
// file count too, since a full write would have put each of them right.
TEST(Files, WriteIfChangedLeavesOnlyAFileThatIsAlreadyWhatAWriteWouldLeave) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool left;  // the same file (inode) afterwards
  };
  const std::vector<Case> cases = {
      {"as written", [](const std::string&) {}, true},
      {"other bytes", [](const std::string& p) { test::write_text(p, "{\"a\":2}"); }, false},
      {"longer", [](const std::string& p) { test::write_text(p, "{\"a\":1} "); }, false},
      {"shorter", [](const std::string& p) { test::write_text(p, "{}"); }, false},
      {"missing", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"readable by others", [](const std::string& p) { ::chmod(p.c_str(), 0640); }, false},
      {"a second name", [](const std::string& p) { ::link(p.c_str(), (p + ".2").c_str()); }, false},
      {"a side file left by a crash",
       [](const std::string& p) { test::write_text(p + ".tmp", "torn"); }, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string p = dir.file("zorv_today.json");
    ASSERT_TRUE(write_through_tmp_if_changed(p, "{\"a\":1}")) << c.what;
    c.change(p);
    const uint64_t before = inode_of(p);
    // The same text is written again after the change, so only the state left by c.change decides
    // between keeping the file and replacing it.
    ASSERT_TRUE(write_through_tmp_if_changed(p, "{\"a\":1}")) << c.what;
    EXPECT_EQ(test::read_text(p), "{\"a\":1}") << c.what;
    EXPECT_EQ(file_mode(p), 0600u) << c.what;
    EXPECT_FALSE(file_exists(p + ".tmp")) << c.what;
    // In the side file case p itself was never touched, yet its inode must change: the leftover
    // alone forces a full write, which also clears it.
    EXPECT_EQ(inode_of(p) == before, c.left) << c.what;
  }
  // A link in its place is refused as write_through_tmp refuses it.
  test::TempDir dir;
  const std::string target = dir.file("elsewhere");
  test::write_text(target, "{}");
  // The target already has the right bytes and mode, so a check that followed the link would find
  // nothing to do and report success.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string linked = dir.file("zorv_today.json");
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_FALSE(write_through_tmp_if_changed(linked, "{}"));
  EXPECT_TRUE(is_symbolic_link(linked));
}

TEST(Files, OwnerOnlyFileIs0600AndReplacesAStaleSealing) {
  test::TempDir dir;
  const std::string p = dir.file("zorv_pelkat_key.txt");
  // A side file left by an earlier run must neither block the write nor leak its old text into the
  // result.
  test::write_text(p + ".sealing", "stale");
  ASSERT_TRUE(write_owner_only_file(p, "secret"));
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_EQ(test::read_text(p), "secret");
  EXPECT_FALSE(file_exists(p + ".sealing"));
}

TEST(Files, AppendReadAndMissing) {
  test::TempDir dir;
  const std::string p = dir.file("log.txt");
  ASSERT_TRUE(append_to_file(p, "a\n"));
  ASSERT_TRUE(append_to_file(p, "b\n", true));
  EXPECT_EQ(read_file(p, zorv::kRecordFileMaxBytes).value(), "a\nb\n");
  // Absence is a plain answer here, success holding an empty optional, while read_file below
  // reports the same absence as an error. Removing a file that is not there also succeeds.
  auto none = read_file_if_exists(dir.file("none"), zorv::kRecordFileMaxBytes);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(remove_file(dir.file("none")));
  EXPECT_FALSE(read_file(dir.file("none"), zorv::kRecordFileMaxBytes));
}

// A file's tail is its last bytes, at most the asked number, with where they start.
TEST(Files, AFilesTailIsItsLastBytes) {
  test::TempDir dir;
  const std::string p = dir.file("tail.txt");
  const std::string long_text = std::string(100, 'x') + "\nlast line\n";
  struct Case {
    std::string text;
    size_t max;
  };
  // The cases lie on both sides of the limit. "line\n" with 4 gives offset 1 and "ine\n";
  // long_text is 111 bytes, so with 64 the tail starts at offset 47, in the middle of the run of
  // x. A tail may therefore begin inside a line.
  for (const Case& c : std::vector<Case>{
           {"", 64}, {"a", 64}, {"line\n", 5}, {"line\n", 4}, {long_text, 64}, {long_text, 1}}) {
    SCOPED_TRACE(c.text.size());
    ASSERT_TRUE(write_through_tmp(p, c.text));
    const auto tail = read_file_tail(p, c.max);
    ASSERT_TRUE(tail);
    const size_t kept = std::min(c.max, c.text.size());
    EXPECT_EQ(tail->size, c.text.size());
    EXPECT_EQ(tail->offset, c.text.size() - kept);
    EXPECT_EQ(tail->text, c.text.substr(c.text.size() - kept));
  }
  EXPECT_FALSE(read_file_tail(dir.file("none"), 64));
}

// Whatever stands where a file belongs, a read ends at once and says what is wrong, naming it.
TEST(Files, AReadEndsAtOnceOnWhateverStandsInAFilesPlace) {
  test::TempDir dir;
  test::write_text(dir.file("plain"), "abc");
  test::write_text(dir.file("big"), "abcd");
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever and hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("plain", dir.file("link").c_str()), 0);
  // A relative target resolves from the link's own folder, where there is no "nowhere". The link
  // itself exists, which is why this case is expected as NotRegular and not as Missing.
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  using K = ReadErrorKind;
  struct Case {
    const char* name;
    std::optional<K> kind;  // none: read
    std::string text;       // the error's text after the path, or the bytes read
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, "abc"},
      {"link", std::nullopt, "abc"},
      {"none", K::Missing, ": No such file or directory (os error 2)"},
      {"fifo", K::NotRegular, " is not a regular file"},
      // One wording for whatever is not a regular file, a folder as a FIFO.
      {"folder", K::NotRegular, " is not a regular file"},
      {"dangling", K::NotRegular, " is a symbolic link to a file that is not there"},
      {"big", K::TooBig, " is larger than 3 bytes, more than ZORV reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // The limit is inclusive: "plain" has 3 bytes and is read, "big" has 4 and is refused.
    auto read = read_file(path, 3);
    auto if_exists = read_file_if_exists(path, 3);
    if (!c.kind) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, c.text);
      ASSERT_TRUE(if_exists && *if_exists);
      EXPECT_EQ(**if_exists, c.text);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.kind);
    // A text that starts with a colon marks the case worded by the system. Its message is "cannot
    // read ", the path and that text; the others start with the path itself.
    const bool os_words = c.text.starts_with(":");
    const std::string prefix = os_words ? "cannot read " : "";
    EXPECT_EQ(read.error().text, prefix + path + c.text);
    // For the system's wording, reason must appear inside text. For the other kinds it must not
    // appear there word for word, so a caller cannot cut it out of text.
    EXPECT_EQ(read.error().text.find(read.error().reason) == std::string::npos, !os_words)
        << read.error().reason;
    // Missing is the one kind that read_file_if_exists turns into success. Any other obstacle
    // stays an error with the same text, so it cannot pass for an absent file.
    if (*c.kind == K::Missing) {
      EXPECT_TRUE(if_exists && !*if_exists);
    } else {
      ASSERT_FALSE(if_exists);
      EXPECT_EQ(if_exists.error().text, read.error().text);
    }
  }
}

// A line cut short by a crash must not swallow the next record. A newline goes in first only when
// the file has bytes, the last is not a newline and the added text does not begin with one: "half"
// plus "\na\n" gets no blank line.
TEST(Files, AnAppendAfterATornLineStartsOnANewLine) {
  struct Case {
    const char* before;  // the file's bytes; "-" for no file
    const char* added;
    const char* after;
  };
  const Case cases[] = {
      {"-", "a\n", "a\n"},
      {"", "a\n", "a\n"},
      {"x\n", "a\n", "x\na\n"},
      {"{\"torn\":", "a\n", "{\"torn\":\na\n"},
      {"half", "\na\n", "half\na\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string p = dir.file("zorv_ledger.csv");
    // "-" stands for no file because the empty string is a case of its own, a file of zero bytes.
    if (std::string_view(c.before) != "-") test::write_text(p, c.before);
    ASSERT_TRUE(append_to_file(p, c.added)) << c.before;
    EXPECT_EQ(test::read_text(p), c.after) << c.before;
  }
}

TEST(Files, FilesAreCreatedOwnerOnlyAndNeverWrittenThroughALink) {
  test::TempDir dir;
  const std::string target = dir.file("elsewhere");
  test::write_text(target, "kept\n");
  for (const char* name : {"zorv_events.log", "zorv_today.json"}) {
    const std::string p = dir.file(name);
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << name;
    auto appended = append_to_file(p, "x\n");
    ASSERT_FALSE(appended) << name;
    EXPECT_EQ(appended.error(), "it is a symbolic link, which ZORV does not write through");
    auto replaced = write_through_tmp(p, "x");
    ASSERT_FALSE(replaced) << name;
    EXPECT_EQ(replaced.error(), "it is a symbolic link, which ZORV does not write through");
    // The error alone would not prove that nothing was written, so the bytes behind the link are
    // checked as well.
    EXPECT_EQ(test::read_text(target), "kept\n") << name;
    EXPECT_TRUE(is_symbolic_link(p));
    ::unlink(p.c_str());
  }
  // A link planted where the side file goes is removed, not followed.
  const std::string state = dir.file("zorv_brain.json");
  ASSERT_EQ(::symlink(target.c_str(), (state + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_through_tmp(state, "{}"));
  EXPECT_EQ(test::read_text(target), "kept\n");
  EXPECT_EQ(file_mode(state), 0600u);
  ASSERT_TRUE(append_to_file(dir.file("new.log"), "a\n"));
  EXPECT_EQ(file_mode(dir.file("new.log")), 0600u);
}

using TmpWriter = std::expected<void, std::string> (*)(const std::string&, std::string_view);
// Pairs a writer with its name, so that one test body can run for several writers and a failure
// says which one it was.
struct NamedWriter {
  const char* name;
  TmpWriter write;
};
const NamedWriter kTmpWriters[] = {{"write_through_tmp", &write_through_tmp},
                                   {"replace_file_via_tmp", &replace_file_via_tmp}};

TEST(Files, WritersThroughATmpLeaveNoSideFileWhetherTheyWriteOrFail) {
  for (const NamedWriter& w : kTmpWriters) {
    test::TempDir dir;
    const std::string p = dir.file("zorv_screen.txt");
    ASSERT_TRUE(w.write(p, "first copy")) << w.name;
    // The second text is shorter on purpose: written over the old bytes without replacing the
    // file, it would leave "2ndst copy".
    ASSERT_TRUE(w.write(p, "2nd")) << w.name;
    EXPECT_EQ(test::read_text(p), "2nd") << w.name;
    EXPECT_EQ(file_mode(p), 0600u) << w.name;
    EXPECT_FALSE(file_exists(p + ".tmp")) << w.name;

    // A folder of that name is refused before a side file is made.
    const std::string folder = dir.file("zorv_pelkat_snapshot.json");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto refused = w.write(folder, "x");
    ASSERT_FALSE(refused) << w.name;
    EXPECT_EQ(refused.error(), "it is not a regular file") << w.name;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << w.name;
    // The refusal has to come before the side file is made, or each failed try would leave one
    // behind.
    EXPECT_FALSE(file_exists(folder + ".tmp")) << w.name;

    auto missing = w.write(dir.file("no/such/folder.txt"), "x");
    ASSERT_FALSE(missing) << w.name;
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << w.name;
  }
}

TEST(Files, WritersThroughATmpNeverWriteThroughWhatWasPlantedBesideIt) {
  // plant receives the side file's path and a file outside the write. It runs between two writes,
  // so the second one meets the obstacle while a good copy already stands at the target.
  struct Case {
    const char* what;
    std::function<void(const std::string& tmp, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"a link at the side name",
       [](const std::string& tmp, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0);
       }},
      {"a second name of another file",
       [](const std::string& tmp, const std::string& outside) {
         // With a hard link both names share one inode, so opening the side file and truncating it
         // would destroy the other file, though no symbolic link is involved.
         ASSERT_EQ(::link(outside.c_str(), tmp.c_str()), 0);
       }},
      {"a side file others may read",
       [](const std::string& tmp, const std::string&) {
         test::write_text(tmp, "old");
         // If this file were reused, its 0644 mode would travel with it to the target; the 0600
         // check below catches that.
         ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
       }},
  };
  for (const NamedWriter& w : kTmpWriters) {
    for (const Case& c : cases) {
      test::TempDir dir;
      const std::string p = dir.file("zorv_pelkat_snapshot.json");
      const std::string outside = dir.file("elsewhere");
      test::write_text(outside, "kept\n");
      ASSERT_TRUE(w.write(p, "{}")) << w.name << ": " << c.what;
      c.plant(p + ".tmp", outside);
      ASSERT_TRUE(w.write(p, "{\"ts\":1}")) << w.name << ": " << c.what;
      EXPECT_EQ(test::read_text(p), "{\"ts\":1}") << w.name << ": " << c.what;
      // This matters for the two cases that tie the side name to the outside file; in the third it
      // was never at risk.
      EXPECT_EQ(test::read_text(outside), "kept\n") << w.name << ": " << c.what;
      EXPECT_EQ(file_mode(p), 0600u) << w.name << ": " << c.what;
      EXPECT_FALSE(file_exists(p + ".tmp")) << w.name << ": " << c.what;
    }
    // The copy itself being a link is refused.
    test::TempDir dir;
    const std::string target = dir.file("elsewhere");
    test::write_text(target, "kept\n");
    const std::string linked = dir.file("zorv_screen.txt");
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    auto refused = w.write(linked, "x");
    ASSERT_FALSE(refused) << w.name;
    EXPECT_EQ(refused.error(), "it is a symbolic link, which ZORV does not write through");
    EXPECT_EQ(test::read_text(target), "kept\n") << w.name;
    EXPECT_FALSE(file_exists(linked + ".tmp")) << w.name;
  }
}

// A plain name is a single path component that names an entry of its own. A leading dot is fine,
// but "." and ".." are folders, and a slash would let the name reach another folder.
TEST(Files, PlainFileNames) {
  for (const char* ok : {"zorv_audit.jsonl", "a", ".hidden"}) EXPECT_TRUE(is_plain_file_name(ok));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

}  // namespace
}  // namespace zorv
