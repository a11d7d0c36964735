/*
 * Runs scripts/check-deps on small source trees in a temporary directory and tests its exit status
 * and output. Each test fills a Tree with Write, calls Check once the files are in place, and the
 * destructor deletes the directory. The sources are just text to the script and are not compiled
 * here.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A throw-away tree laid out like the repository.
class Tree {
 public:
  Tree() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/check_deps.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  ~Tree() {
    std::error_code ec;
    // The error_code form reports failure without throwing, as a destructor must not throw.
    fs::remove_all(root_, ec);
  }
  // A copy would delete the same directory a second time, perhaps while the other still uses it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the script sees
    // the whole text.
    std::ofstream(p) << text;
  }

  // The script's exit status and what it printed.
  std::pair<int, std::string> Check() const {
    // popen's pipe carries standard output alone; 2>&1 adds the error output to it.
    const std::string cmd = std::string(SPEDRA_SOURCE_DIR) + "/scripts/check-deps '" + root_.string() + "' 2>&1";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return {-1, "popen failed"};
    std::string text;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    // Called after reading to the end of the output, since closing early could break the script's
    // writes. A command that did not exit normally gives -1, which no test here expects.
    const int status = ::pclose(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

 private:
  fs::path root_;
};

TEST(CheckDeps, ACleanTreePasses) {
  Tree t;
  t.Write("pkg/a/a.cpp", "#include \"pkg/b/b.h\"\nbool Gone(const Error& e) { return merrors::Is(e, ErrGone); }\n");
  auto [status, out] = t.Check();
  EXPECT_EQ(status, 0) << out;
  // Success must also be silent.
  EXPECT_EQ(out, "");
}

// Every form of telling an error by its text fails outside tests, and the
// line is named.
TEST(CheckDeps, ErrorTextComparisonsFailOutsideTests) {
  const std::vector<std::string> lines = {
      "if (err.Message() == \"mux: listener closed\") return {};",
      "if (st.error().Message() != kClosed) log();",
      "if (\"EOF\" == n.error().Message()) return;",
      "return resp.error().Message().find(\"certificate\") != std::string::npos;",
      "return err.Message().starts_with(kPrefix);",
      "if (EndsWith(err->Message(), \"broken pipe\")) return;",
  };
  for (const auto& line : lines) {
    // A fresh tree for each line, so that each form has to be caught by itself.
    Tree t;
    // The line under test is the second of the file, hence the :2: expected below.
    t.Write("internal/x/x.cpp", "void F() {\n  " + line + "\n}\n");
    auto [status, out] = t.Check();
    EXPECT_EQ(status, 1) << line;
    EXPECT_NE(out.find("internal/x/x.cpp:2:"), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("merrors::Is"), std::string::npos) << out;
  }
}

TEST(CheckDeps, TestCodeMayPinErrorTexts) {
  Tree t;
  // The same kind of comparison fails in internal/x/x.cpp above, so the paths are what is tested
  // here.
  const std::string pinned = "EXPECT_TRUE(err.Message() == \"x\");\n";
  for (const char* rel : {"pkg/a/a_test.cpp", "internal/b/test_util.h", "internal/c/standard_test_peer.h",
                          "pkg/d/crash_helper_main.cpp", "tests/e/e.cpp", "bench/f.cpp"}) {
    t.Write(rel, pinned);
  }
  // Reading a message is no comparison.
  t.Write("pkg/g/g.cpp", "log(err.Message());\nif (err.Message().empty()) return;\n");
  auto [status, out] = t.Check();
  EXPECT_EQ(status, 0) << out;
}

TEST(CheckDeps, SharedKitMustNotIncludeComponents) {
  Tree t;
  t.Write("pkg/a/a.cpp", "#include \"internal/agent/agent.h\"\n");
  t.Write("pkg/a/a_test.cpp", "#include \"internal/agent/agent.h\"\n");
  auto [status, out] = t.Check();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("pkg/a/a.cpp:1:"), std::string::npos) << out;
  // The same include in a test file must not be reported.
  EXPECT_EQ(out.find("a_test.cpp"), std::string::npos) << out;
}

}  // namespace
