/*
 * Helpers for tests: they build little-endian byte images of a tile container, manage temporary
 * folders and files, and run a program in a child process with its output captured. gmf_bytes
 * writes a header, then one record per tile, then every tile's data. It works out each tile's
 * default data offset from the size of everything written before that data. run forks and points
 * stdin at /dev/null and stdout and stderr at files in a TempDir. It applies the chosen limits and
 * user, execs the program, waits for it and reads the captured files back. The TempDir deletes
 * them when run returns.
 */
#include "testutil.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace fs = std::filesystem;

namespace testutil {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes the double's bit pattern, least significant byte first.
void put_f64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// Each unit as two bytes, low byte first; no length or terminator.
void put_u16s(std::string& out, const std::u16string& s) {
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
}

void put_point(std::string& out, const CalPoint& p) {
  put_u32(out, p.x);
  put_u32(out, p.y);
  put_f64(out, p.lon);
  put_f64(out, p.lat);
}

// next starts after the 8-byte header and skips each record: 20 fixed bytes, 2 per name unit and
// 24 per point. One tile named "a" with 4 points puts its data at 8 + 20 + 2 + 96 = 126. An
// explicit offset still advances next by the data size.
std::string gmf_bytes(const std::vector<FixtureTile>& tiles) {
  uint32_t next = 8;
  for (const FixtureTile& t : tiles)
    next +=
        20 + 2 * static_cast<uint32_t>(t.name.size()) + 24 * static_cast<uint32_t>(t.cal.size());
  std::string out;
  put_u32(out, 0xFF000002u);
  put_u32(out, static_cast<uint32_t>(tiles.size()));
  for (const FixtureTile& t : tiles) {
    put_u32(out, static_cast<uint32_t>(t.name.size()));
    put_u16s(out, t.name);
    put_u32(out, t.offset.value_or(next));
    put_u32(out, t.width);
    put_u32(out, t.height);
    put_u32(out, static_cast<uint32_t>(t.cal.size()));
    for (const CalPoint& p : t.cal) put_point(out, p);
    next += static_cast<uint32_t>(t.data.size());
  }
  for (const FixtureTile& t : tiles) out += t.data;
  return out;
}

std::vector<CalPoint> box_points(double west, double north, double dlon, double dlat, uint32_t x0,
                                 uint32_t y0, uint32_t x1, uint32_t y1) {
  // Pixel (x, y) maps to west + x*dlon, north - y*dlat; points come as (x0,y0), (x1,y0), (x0,y1),
  // (x1,y1).
  auto at = [&](uint32_t x, uint32_t y) {
    return CalPoint{x, y, west + x * dlon, north - y * dlat};
  };
  return {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1)};
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "gmftest.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // Uses the link itself, so a dangling symbolic link counts as present; errors give false.
  return fs::exists(fs::symlink_status(path, ec));
}

bool full_device_present() {
  // A character device only: where /dev is a bare folder, a shell redirect
  // onto /dev/full makes a plain file of that name, which takes every write.
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort; a missing folder gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream s(text);
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return run(program, args, options);
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  const std::string& cwd = options.cwd;
  TempDir capture;
  const std::string out_path = capture.file("out"), err_path = capture.file("err");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::string execv_path = program;
    int in = open("/dev/null", O_RDONLY);
    const std::string& out_to = options.stdout_path.empty() ? out_path : options.stdout_path;
    int out = open(out_to.c_str(),
                   (options.stdout_unwritable ? O_RDONLY : O_WRONLY | O_TRUNC) | O_CREAT, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a setup failure in the child, 127 a failed execv.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (options.file_size_limit >= 0) {
      // With SIGXFSZ ignored, writes past the limit fail instead of ending the program.
      signal(SIGXFSZ, options.file_size_signal ? SIG_DFL : SIG_IGN);
      const rlim_t n = static_cast<rlim_t>(options.file_size_limit);
      const struct rlimit limit = {n, n};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (options.memory_limit >= 0) {
      const rlim_t n = static_cast<rlim_t>(options.memory_limit);
      const struct rlimit limit = {n, n};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    std::vector<char*> argv;
    std::string reuid, regid;
    // As root, argv becomes setpriv, --reuid, --regid, --clear-groups, then the program; reuid and
    // regid stay alive until execv.
    if (options.ordinary_user && geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      if (!nobody) _exit(126);
      reuid = "--reuid=" + std::to_string(nobody->pw_uid);
      regid = "--regid=" + std::to_string(nobody->pw_gid);
      for (const char* a : {"/usr/bin/setpriv", reuid.c_str(), regid.c_str(), "--clear-groups"})
        argv.push_back(const_cast<char*>(a));
      execv_path = "/usr/bin/setpriv";
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(execv_path.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult r;
  // status is -1 unless the child exited; signal is 0 unless a signal ended it.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// Empty when ordinary_user can be honoured: not root, or root with setpriv and a user nobody.
std::string ordinary_user_missing() {
  if (geteuid() != 0) return "";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "running as root without /usr/bin/setpriv";
  if (!getpwnam("nobody")) return "running as root without a user nobody";
  return "";
}

void open_to_everyone(const std::string& folder) {
  if (chmod(folder.c_str(), 0777) != 0) throw std::runtime_error("chmod failed: " + folder);
}

}  // namespace testutil
