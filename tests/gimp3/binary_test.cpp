// The GIMP 3 plug-in binary as built: it starts through the loader it names
// (a build root's own, or the system's) and registers its procedure.  The
// behaviour suite drives it through a whole run; this only shows the binary
// and its libraries fit together.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kPlugin = NIVREL_GIMP3_PLUGIN;
const std::string kRootLoader = "/lib64/ld-linux-x86-64.so.2";

std::string interpreter_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  for (int i = 0; file && i < header.e_phnum; i++) {
    Elf64_Phdr segment{};
    file.seekg(std::streamoff(header.e_phoff + i * sizeof segment));
    file.read(reinterpret_cast<char*>(&segment), sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    std::string text(segment.p_filesz, '\0');
    file.seekg(std::streamoff(segment.p_offset));
    file.read(text.data(), std::streamsize(text.size()));
    return text.c_str();
  }
  return "";
}

struct Outcome {
  int status = -1;
  std::string err;
  std::string first_bytes;  // what the plug-in wrote on its protocol pipe
};

// Starts the plug-in the way the host does, with `arguments` after its path.
// With `pipes`, the protocol pipes' numbers are put in place of "R" and "W".
Outcome start(std::vector<std::string> arguments, size_t bytes_wanted) {
  std::vector<std::string> argv, env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C"};
  const std::string interp = interpreter_of(kPlugin);
  if (interp.size() > kRootLoader.size() && interp.compare(interp.size() - kRootLoader.size(), kRootLoader.size(),
                                                           kRootLoader) == 0) {
    const std::string root = interp.substr(0, interp.size() - kRootLoader.size());
    const std::string libs = root + "/usr/lib/x86_64-linux-gnu";
    argv = {interp, "--library-path", libs + ":" + root + "/lib/x86_64-linux-gnu"};
    env.push_back("BABL_PATH=" + libs + "/babl-0.1");
    env.push_back("GEGL_PATH=" + libs + "/gegl-0.4");
  }
  argv.push_back(kPlugin);

  int to_plugin[2], from_plugin[2], err_pipe[2];
  if (pipe2(to_plugin, O_CLOEXEC) || pipe2(from_plugin, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) return {};
  for (auto& a : arguments) {
    if (a == "R") a = std::to_string(to_plugin[0]);
    if (a == "W") a = std::to_string(from_plugin[1]);
    argv.push_back(a);
  }
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  for (auto& e : env) c_env.push_back(e.data());
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    fcntl(to_plugin[0], F_SETFD, 0);
    fcntl(from_plugin[1], F_SETFD, 0);
    dup2(err_pipe[1], 2);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(to_plugin[0]);
  close(from_plugin[1]);
  close(err_pipe[1]);

  Outcome outcome;
  char buffer[4096];
  while (outcome.first_bytes.size() < bytes_wanted) {
    ssize_t n = read(from_plugin[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.first_bytes.append(buffer, size_t(n));
  }
  close(to_plugin[1]);  // the plug-in then meets the end of its input and leaves
  close(from_plugin[0]);
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, size_t(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

class Gimp3Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPlugin.c_str(), X_OK) != 0) GTEST_SKIP() << kPlugin << " is not built (scripts/gimp3-root builds it)";
  }
};

TEST_F(Gimp3Binary, StartedByHandItSaysItNeedsTheEditor) {
  const Outcome outcome = start({}, 0);
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("is a GIMP plug-in and must be run by GIMP to be used"), std::string::npos)
      << outcome.err;
}

TEST_F(Gimp3Binary, QueryInstallsTheProcedure) {
  // PROC_INSTALL (9) and the procedure's name come first; creating the
  // procedure's colour before any set-up must not abort.
  const std::string name = "plug-in-nivrel";
  const std::string expected = std::string("\0\0\0\x09", 4) + std::string("\0\0\0", 3) +
                               char(name.size() + 1) + name + std::string(1, '\0');
  const Outcome outcome = start({"-gimp", "277", "R", "W", "-query", "0"}, expected.size());
  EXPECT_EQ(outcome.first_bytes.substr(0, expected.size()), expected) << outcome.err;
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

}  // namespace
