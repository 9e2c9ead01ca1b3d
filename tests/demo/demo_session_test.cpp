/*
 * Checks how a sandbox session is set up, watched and closed: the key, the choice of engine
 * binary, the session folder, the child's environment, console logging and the audit verifier.
 * Small shell scripts stand in for the engine and write what they see into their working folder,
 * where the tests read it back once the child has ended. The session tests share a fixture that
 * points TMPDIR at a private folder and resets the global engine_started flag. The console tests
 * feed the capture function through a pipe in place of an engine.
 */
#include "demo_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo_console.hpp"
#include "engine_script.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::session_folders;
using test::write_engine_script;
using zorv::test::lines_of;
using zorv::test::read_text;
using zorv::test::TempDir;

// Small values that differ from each other, so they can be recognised when they come back as
// ZORV_SIM_CYCLES=7 and ZORV_SIM_PACE_MS=33.
MarketScript short_script() {
  MarketScript script;
  script.total_cycles = 7;
  script.pace_ms = 33;
  return script;
}

class SessionTest : public ::testing::Test {
 protected:
  // These are the variables the fixture and its tests change. Names are case-sensitive on Linux,
  // so "Path" is another variable than PATH.
  SessionTest() : env_({"TMPDIR", "TZ", "USERPROFILE", "SystemRoot", "Path"}) {
    // Set in the body, when temp_ and bin_ already exist, so neither of them is created inside the
    // folder that TMPDIR now names.
    env_set("TMPDIR", temp_.path());
    engine_started = false;
  }
  ~SessionTest() override { engine_started = false; }

  zorv::test::EnvGuard env_;
  TempDir temp_;
  // Engine scripts live apart from temp_, so a search of temp_ for session folders finds nothing
  // that the test put there itself.
  TempDir bin_;
};

TEST(DashboardKey, TwentyFourCharactersOfTheAlphabet) {
  // 26 capitals, 26 small letters and 10 digits make 62; without the look-alikes I, O, l, 0 and 1
  // there are 57. The small o stays in.
  EXPECT_EQ(kDashboardKeyAlphabet.size(), 57u);
  EXPECT_NE(kDashboardKeyAlphabet.find('o'), std::string_view::npos);
  for (char c : std::string_view("IOl01"))
    EXPECT_EQ(kDashboardKeyAlphabet.find(c), std::string_view::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = random_dashboard_key();
    ASSERT_EQ(key.size(), 24u);
    for (char c : key) EXPECT_NE(kDashboardKeyAlphabet.find(c), std::string_view::npos) << key;
    seen.insert(key);
  }
  // With 57 to the power of 24 possible keys, a repeat within 50 draws means a broken generator
  // and not bad luck.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LocateEngine, RefusesMissingAndNonSandboxFiles) {
  TempDir dir;
  auto missing = locate_sandbox_engine_in(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "the sandbox engine zorv-sandbox is missing. It must sit in the same folder as this "
            "program (" +
                dir.path() +
                "). Unpack the whole demo folder again; the normal ZORV program can't be used for "
                "the demo.");

  // A file with the right name but without the sandbox marker must be refused, and the message
  // gives its full path.
  zorv::test::write_text(dir.file("zorv-sandbox"), "#!/bin/sh\necho normal program\n");
  auto refused = locate_sandbox_engine_in(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), dir.file("zorv-sandbox") +
                                 " is not a sandbox build of ZORV (it may be the normal program "
                                 "renamed). Refusing to run it.");

  // The marker comes after 5000 other bytes, so a search of only the start of the file would
  // wrongly refuse this one.
  zorv::test::write_text(dir.file("zorv-sandbox"), std::string(5000, 'x') + "ZORV_SIM_PACE_MS");
  auto accepted = locate_sandbox_engine_in(dir.path());
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->string(), dir.file("zorv-sandbox"));
}

TEST(LocateEngine, TheBuiltSandboxEngineIsAccepted) {
  auto found = locate_sandbox_engine_in(ZORV_BIN_DIR);
  EXPECT_TRUE(found) << found.error();
}

TEST_F(SessionTest, FolderFilesEnvironmentAndStreams) {
  // An empty TZ is still a set variable and must arrive as "TZ=". The unset USERPROFILE must not
  // appear at all, and "Path" must be left out although it is set.
  env_set("TZ", "");
  env_unset("USERPROFILE");
  env_set("Path", "not copied");
  // The script records its environment, folder and input. Its cat returns only at end of input, so
  // the test would hang if the engine's standard input stayed open.
  auto engine = write_engine_script(bin_.path(),
                                    "env > seen_env.txt\npwd > seen_cwd.txt\ncat > seen_stdin.txt\n"
                                    "echo to stderr >&2\nexit 0");
  const std::string key = random_dashboard_key();
  auto started = start_sandbox_session(engine, short_script(), 45678, key);
  ASSERT_TRUE(started) << started.error();
  DemoSession session = std::move(*started);
  EXPECT_TRUE(engine_started.load());
  // The script's files are complete only after it has ended, so the wait comes before any of them
  // is read.
  auto ended = session.engine.child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  // The flag is still set after the engine has ended by itself; stop_engine is what clears it.
  stop_engine(session.engine);
  EXPECT_FALSE(engine_started.load());

  const auto folder = session.folder;
  EXPECT_EQ(folder.parent_path().string(), temp_.path());
  // The name holds a number, this process's id and six characters. The last class is the dashboard
  // key's alphabet of 57 written as ranges.
  const std::regex name("zorv-sandbox-[0-9]+-" + std::to_string(::getpid()) +
                        "-[A-HJ-NP-Za-km-z2-9]{6}");
  EXPECT_TRUE(std::regex_match(folder.filename().string(), name)) << folder;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits. The folder holds the dashboard key in
  // zorv.env, so nobody but its owner may enter.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string env_file = read_text((folder / "zorv.env").string());
  EXPECT_EQ(lines_of(env_file).size(), 17u);
  EXPECT_EQ(env_file, session_env_text(100, 45678, key));
  EXPECT_NE(env_file.find("\nZORV_PELKAT_PORT=45678\nZORV_PELKAT_KEY=" + key + "\n"),
            std::string::npos);
  EXPECT_EQ(read_text((folder / "zorv_markets.json").string()),
            R"({"nicehash":"live","braiins":"off","mrr":"off","clore":"off","vast":"off"})");
  EXPECT_TRUE(std::filesystem::exists(folder / "zorv_book_history.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder / "standin_requests.log"));
  EXPECT_EQ(read_text((folder / "zorv_errors.log").string()), "to stderr\n");
  EXPECT_EQ(read_text((folder / "seen_stdin.txt").string()), "");
  EXPECT_EQ(read_text((folder / "seen_cwd.txt").string()), folder.string() + "\n");

  std::set<std::string> seen;
  for (const auto& line : lines_of(read_text((folder / "seen_env.txt").string()))) {
    const std::string name = line.substr(0, line.find('='));
    // Shells set these four themselves, so they say nothing about what the session passed on.
    if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
    seen.insert(line);
  }
  // The sets are compared for equality, so a variable that leaks in from the parent fails the test
  // just as a lost one does.
  std::set<std::string> expected = {
      "PATH=" + *env_get_raw("PATH"),
      "TMPDIR=" + temp_.path(),
      "TZ=",
      "NO_PROXY=127.0.0.1,localhost",
      "no_proxy=127.0.0.1,localhost",
      "ZORV_SIM_API=" + session.standin.base_url,
      "ZORV_SIM_START_MS=1800000000000",
      "ZORV_SIM_CYCLES=7",
      "ZORV_SIM_PACE_MS=33",
  };
  // These are passed on only where the parent has them, so the expectation depends on the machine
  // running the test.
  for (const char* name : {"HOME", "LANG", "TEMP", "TMP"})
    if (auto value = env_get_raw(name)) expected.insert(std::string(name) + "=" + *value);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(session.standin.base_url.starts_with("http://127.0.0.1:"));
}

TEST_F(SessionTest, AFailedStartLeavesNothing) {
  // Without an execute bit the start itself fails. The error must name the engine, and neither a
  // session folder nor a set flag may remain.
  auto engine = write_engine_script(bin_.path(), "exit 0", 0644);  // not executable
  auto started = start_sandbox_session(engine, short_script(), 45679, random_dashboard_key());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("can't start " + engine.string() + ": "))
      << started.error();
  EXPECT_TRUE(session_folders(temp_.path()).empty());
  EXPECT_FALSE(engine_started.load());
}

TEST_F(SessionTest, StoppingARunningEngineKillsIt) {
  // exec puts sleep in the shell's place, so the kill hits the long-running process directly and
  // leaves no orphan behind.
  auto engine = write_engine_script(bin_.path(), "echo started > started.txt\nexec sleep 60");
  auto started = start_sandbox_session(engine, short_script(), 45680, random_dashboard_key());
  ASSERT_TRUE(started) << started.error();
  auto ended = started->engine.child->try_wait();
  // The result has two layers: the outer one tells whether the query worked, the inner one is
  // empty while the engine still runs.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
  stop_engine(started->engine);
  auto after = started->engine.child->try_wait();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_TRUE((*after)->signalled);
  EXPECT_FALSE(engine_started.load());
  stop_engine(started->engine);  // a second stop does nothing
}

std::string captured(const std::vector<std::string>& lines) {
  TempDir dir;
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The reader starts before the first write because a pipe holds little: with nobody reading, a
  // long input would block the loop below forever.
  std::thread reader(capture_engine_console, dir.file("console.log"), fds[0]);
  for (const auto& line : lines) {
    std::string_view rest(line);
    // write() may take only part of a line, so the rest is sent again until nothing is left.
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fds[1]);
  // Closing the write end gives the reader its end of input. The log is read only after the join,
  // when the last line has been handled.
  reader.join();
  return read_text(dir.file("console.log"));
}

TEST(ConsoleCapture, LogsLinesThatMentionAnError) {
  // Colour codes, the carriage return and leading blanks are gone from the log, case doesn't
  // matter, and a last line without a newline still counts.
  EXPECT_EQ(captured({"\x1b[1;31mERROR: x\x1b[0m\n", "all fine\n", "An Error in mixed case\r\n",
                      "  eRRoR at the end"}),
            "ERROR: x\nAn Error in mixed case\neRRoR at the end\n");
  EXPECT_EQ(captured({"err or\n", "erro\n"}), "");
}

TEST(ConsoleCapture, StopsLoggingAfterFiveHundredButReadsOn) {
  std::vector<std::string> lines;
  // This is about 1.7 million bytes, far more than a pipe holds by default on Linux. If the
  // capture stopped reading after its 500th line, the engine would block on its own output.
  for (int i = 0; i < 100'000; ++i) lines.push_back("error line " + std::to_string(i) + "\n");
  const std::string log = captured(lines);
  auto logged = lines_of(log);
  ASSERT_EQ(logged.size(), 500u);
  EXPECT_EQ(logged.front(), "error line 0");
  EXPECT_EQ(logged.back(), "error line 499");
}

TEST(ConsoleCapture, StripAnsiEscapes) {
  struct Case {
    std::string in, out;
  };
  // Tabs and carriage returns vanish, an unfinished escape is dropped to the end of the text, and
  // DEL and U+0085 go as control characters. Real UTF-8 stays, while a stray byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"\x1b[1;31mred\x1b[0m", "red"}, {"a\tb\rc", "abc"},      {"tail \x1b[12", "tail "},
      {"\x7f\xc2\x85x", "x"},          {"caf\xc3\xa9", "café"}, {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_escapes(c.in), c.out) << c.in;
}

TEST_F(SessionTest, VerifierNeedsExitZeroAndAuditOk) {
  struct Case {
    std::string body;
    bool passed;
    std::string text;
  };
  // Only the first case meets both conditions. The second exits with 0 but lacks the words, the
  // third has them but exits with 2. The text is returned trimmed in each case, passed or not.
  const std::vector<Case> cases = {
      {"echo '  AUDIT OK · zorv_audit.jsonl · 3 records · chain tip ab  '\nexit 0", true,
       "AUDIT OK · zorv_audit.jsonl · 3 records · chain tip ab"},
      {"echo 'all good'\nexit 0", false, "all good"},
      {"echo 'AUDIT OK · x'\nexit 2", false, "AUDIT OK · x"},
  };
  TempDir folder;
  for (const auto& c : cases) {
    // A wrong first argument exits with 9, so the passing case also proves that the engine is
    // called with --verify-audit.
    auto engine =
        write_engine_script(bin_.path(), "[ \"$1\" = --verify-audit ] || exit 9\n" + c.body);
    VerifierResult result = run_audit_verifier(engine, folder.path());
    EXPECT_EQ(result.passed, c.passed) << c.body;
    EXPECT_EQ(result.text, c.text) << c.body;
  }
  env_set("SystemRoot", "C:\\Windows");
  auto engine = write_engine_script(bin_.path(), "env > verify_env.txt\necho AUDIT OK");
  EXPECT_TRUE(run_audit_verifier(engine, folder.path()).passed);
  std::set<std::string> seen;
  for (const auto& line : lines_of(read_text(folder.file("verify_env.txt")))) {
    const std::string name = line.substr(0, line.find('='));
    if (name == "PWD" || name == "SHLVL" || name == "_" || name == "OLDPWD") continue;
    seen.insert(line);
  }
  // The verifier gets less than a session does: TMPDIR is set by the fixture and yet must not
  // appear. Finding the file in `folder` also shows that the verifier runs there.
  EXPECT_EQ(seen,
            (std::set<std::string>{"PATH=" + *env_get_raw("PATH"), "SystemRoot=C:\\Windows"}));

  // An engine that can't be started gives a failed result with a reason, so the caller handles it
  // like any other failed audit.
  VerifierResult missing = run_audit_verifier(bin_.file("nothing-here"), folder.path());
  EXPECT_FALSE(missing.passed);
  EXPECT_TRUE(missing.text.starts_with("could not run the verifier: ")) << missing.text;
}

}  // namespace
}  // namespace zorv::demo
