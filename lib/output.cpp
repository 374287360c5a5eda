#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

// ---------------------------------------------------------------------------
// Files to remove when the process ends before they are committed.
//
// A fatal error ends the process through exit(), which runs no destructors,
// and a signal ends it without unwinding at all. Both still remove every
// registered path. The table is a fixed array of atomic slots, so the signal
// handler reads it without locks or allocation; a path is only freed after
// its slot is emptied. Each entry is one byte, 'd' for a scratch folder
// (emptied, folders in it too, and removed) or 'f' for a file, then the
// path.

namespace {

constexpr int kCleanupSlots = 64;
std::atomic<char*> g_cleanup[kCleanupSlots];
// Every signal whose default action ends the process and that a program can
// catch, except those that report a fault of the program itself (SIGSEGV
// and the like, where running more code is not safe).
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                               SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

// Empties the folder open as `fd`, the folders in it included (down to
// `depth` levels), with system calls only (no allocation, no stdio), so that
// a signal handler may call it. Entries are read again from the start until
// none is left, as removing entries while reading them may skip some. A
// symbolic link is removed, never followed.
void empty_folder_at(int fd, int depth) {
  alignas(8) char buffer[2048];
  for (int pass = 0; pass < 1000; ++pass) {
    bool removed = false;
    lseek(fd, 0, SEEK_SET);
    for (;;) {
      const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8 bytes), offset (8), record
        // length (2), type (1), then the name.
        unsigned short length;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        at += length;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth <= 0) continue;
        const int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
          empty_folder_at(inner, depth - 1);
          close(inner);
        }
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) break;
  }
}

// Removes the folder `path` and everything in it (a scratch folder holds
// files, and a folder output's tree, a few levels deep).
void remove_folder(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    empty_folder_at(fd, 8);
    close(fd);
  }
  rmdir(path);
}

// Unlinks every registered path. A signal handler may not free memory; the
// process ends right after it anyway.
void remove_registered(bool free_paths) {
  for (std::atomic<char*>& slot : g_cleanup) {
    char* entry = slot.exchange(nullptr);
    if (!entry) continue;
    if (entry[0] == 'd')
      remove_folder(entry + 1);
    else
      unlink(entry + 1);
    if (free_paths) std::free(entry);
  }
}

void remove_registered_at_exit() { remove_registered(true); }

extern "C" void on_fatal_signal(int sig) {
  const int saved = errno;
  remove_registered(false);
  errno = saved;
  // Ended by the same signal, as the caller (a shell, make, xargs) expects.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Holds back the clean-up signals while it lives: a file is made and
// registered as one step, so that a signal never finds it made but not yet
// registered.
struct SignalsHeld {
  sigset_t old;
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kCleanupSignals) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &old);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

void install_cleanup_once() {
  static const bool installed = [] {
    std::atexit(remove_registered_at_exit);
    for (int sig : kCleanupSignals) {
      struct sigaction old {};
      // A signal the caller ignores (nohup, or SIGPIPE and SIGXFSZ set
      // aside to take write errors instead) stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      for (int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
      sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Registers `path`; false when every slot is taken (the path is then only
// removed by the owner's own clean-up).
void register_cleanup(const std::string& path, bool folder = false) {
  install_cleanup_once();
  char* copy = static_cast<char*>(std::malloc(path.size() + 2));
  if (!copy) return;
  copy[0] = folder ? 'd' : 'f';
  std::memcpy(copy + 1, path.c_str(), path.size() + 1);
  for (std::atomic<char*>& slot : g_cleanup) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, copy)) return;
  }
  std::free(copy);
}

void unregister_cleanup(const std::string& path) {
  for (std::atomic<char*>& slot : g_cleanup) {
    char* p = slot.load();
    if (p && path == p + 1 && slot.compare_exchange_strong(p, nullptr)) {
      std::free(p);
      return;
    }
  }
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with every symbolic link at its last component followed; a
// dangling link gives the path it points to. "" for a chain that does not
// end.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), to.data(), to.size());
    if (n < 0 || static_cast<size_t>(n) >= to.size()) return "";
    to.resize(static_cast<size_t>(n));
    if (to.empty()) return "";
    path = to[0] == '/' ? to : folder_of(path) + "/" + to;
  }
  return "";
}

mode_t default_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes a new temporary file in `folder` with `mode` and opens it into
// pending. The name does not depend on the target's, so a target name as
// long as the file system allows still works.
bool open_temporary(PendingFile& pending, const std::string& folder, mode_t mode, bool text) {
  install_cleanup_once();
  std::string name = folder + "/.gmf-XXXXXX";
  const SignalsHeld held;
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  fchmod(fd, mode);
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(name.c_str());
    return false;
  }
  if (!text) std::setvbuf(f, nullptr, _IONBF, 0);
  register_cleanup(name);
  pending.temp_path = std::move(name);
  pending.mode = mode;
  pending.file.reset(f);
  return true;
}

// Identity of a file: device and inode; invalid when it does not exist.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool valid = false;
  bool operator==(const FileId& o) const {
    return valid && o.valid && device == o.device && inode == o.inode;
  }
};

// The identity of the file at `path`, links followed.
FileId file_id(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// The name the run writes into its folder that would be the file at `path`
// (links followed), or "".
std::string output_names_hit(const OutputNames& names, const std::string& path) {
  const std::string followed = follow_links(path);
  if (followed.empty()) return "";
  const std::string base = base_of(followed);
  const auto it = names.taken.find(output_name_fold(base));
  if (it == names.taken.end() || !it->second) return "";
  const FileId here = file_id(folder_of(followed));
  const FileId folder = file_id(names.folder.empty() ? "." : names.folder);
  return here == folder ? base : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Output files

PendingFile::~PendingFile() { pending_file_discard(*this); }

namespace {

// What a named output's target is: kind kFail (errno set), kSpecial (a FIFO
// or device, opened directly into pending) or kRegular (`path`, links
// followed, to be replaced; `mode` the bits the output gets).
enum class Target { kFail, kSpecial, kRegular };

Target prepare_named(PendingFile& pending, const std::string& target, std::string& path,
                     mode_t& mode) {
  pending_file_discard(pending);
  pending.target = target;
  path = follow_links(target);
  if (path.empty()) {
    errno = ELOOP;
    return Target::kFail;
  }
  struct stat st;
  mode = default_mode();
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Target::kFail;
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or device is the user's own pipe or sink: written in place,
      // never replaced or removed.
      FilePtr f = open_file(path, "wb");
      if (!f) return Target::kFail;
      pending.direct_path = path;
      pending.file = std::move(f);
      return Target::kSpecial;
    }
    // A file the caller may not write is refused, as a shell redirect
    // refuses it, although the folder would let us replace it.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Target::kFail;
    mode = st.st_mode & 07777;
  }
  pending.rename_to = path;
  pending.mode = mode;
  return Target::kRegular;
}

// Makes a private scratch folder beside `path` (in its folder, so that a
// rename from it stays on one file system), removed at exit and by the
// clean-up signals until its owner removes it.
// @return its path; "" (errno set) when it cannot be made.
std::string make_scratch_folder(const std::string& path) {
  install_cleanup_once();
  std::string folder = folder_of(path) + "/.gmf-XXXXXX";
  const SignalsHeld held;
  if (!mkdtemp(folder.data())) return "";
  register_cleanup(folder, true);
  return folder;
}

void remove_scratch(PendingFile& pending) {
  if (pending.scratch_fd >= 0) close(pending.scratch_fd);
  pending.scratch_fd = -1;
  if (pending.scratch.empty()) return;
  remove_folder(pending.scratch.c_str());
  unregister_cleanup(pending.scratch);
  pending.scratch.clear();
}

}  // namespace

bool pending_file_open(PendingFile& pending, const std::string& target) {
  std::string path;
  mode_t mode;
  const Target kind = prepare_named(pending, target, path, mode);
  if (kind != Target::kRegular) return kind == Target::kSpecial;
  return open_temporary(pending, folder_of(path), mode, true);
}

bool pending_file_open_scratch(PendingFile& pending, const std::string& target,
                               const std::string& name) {
  std::string path;
  mode_t mode;
  const Target kind = prepare_named(pending, target, path, mode);
  if (kind != Target::kRegular) return kind == Target::kSpecial;
  const std::string folder = make_scratch_folder(path);
  if (folder.empty()) return false;
  pending.scratch = folder;
  pending.scratch_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string file = folder + "/" + name;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 || fchmod(fd, mode) != 0) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    remove_scratch(pending);
    errno = saved;
    return false;
  }
  close(fd);
  pending.temp_path = file;
  return true;
}

std::string pending_scratch_path(const PendingFile& pending, const std::string& name) {
  if (pending.scratch_fd >= 0) {
    const std::string by_number = "/proc/self/fd/" + std::to_string(pending.scratch_fd);
    struct stat here, there;
    // The number names the folder only where /proc is mounted.
    if (stat(by_number.c_str(), &here) == 0 && fstat(pending.scratch_fd, &there) == 0 &&
        here.st_dev == there.st_dev && here.st_ino == there.st_ino)
      return by_number + "/" + name;
  }
  return pending.scratch + "/" + name;
}

bool folder_file_open(PendingFile& pending, const std::string& folder, const std::string& name,
                      bool text) {
  pending_file_discard(pending);
  pending.target = folder;
  correct_directory_string(pending.target);
  pending.target += name;
  // The common case, a name not yet in the folder: one exclusive create,
  // which never follows a link planted under the name.
  install_cleanup_once();
  std::FILE* f;
  {
    const SignalsHeld held;
    f = std::fopen(pending.target.c_str(), "wbx");
    if (f) register_cleanup(pending.target);
  }
  if (f) {
    if (!text) std::setvbuf(f, nullptr, _IONBF, 0);
    pending.direct_path = pending.target;
    pending.remove_on_failure = true;
    pending.file.reset(f);
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st;
  if (lstat(pending.target.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // Replaced by rename: a link or special file under the name is swapped
  // for a new regular file; a plain earlier file keeps its mode and stays
  // until the new one is complete.
  const bool plain = S_ISREG(st.st_mode) && st.st_nlink == 1;
  pending.rename_to = pending.target;
  return open_temporary(pending, folder_of(pending.target),
                        plain ? st.st_mode & 07777 : default_mode(), text);
}

bool pending_file_commit(PendingFile& pending) {
  if (pending.temp_path.empty() && pending.direct_path.empty()) return false;
  bool ok = !pending.file || close_file_checked(pending.file);
  // Another writer may have made the file anew (GDAL deletes and creates
  // it), with bits of its own.
  if (ok && !pending.temp_path.empty() &&
      (chmod(pending.temp_path.c_str(), pending.mode) != 0 ||
       std::rename(pending.temp_path.c_str(), pending.rename_to.c_str()) != 0))
    ok = false;
  if (!ok) {
    pending_file_discard(pending);
    return false;
  }
  if (!pending.temp_path.empty() && pending.scratch.empty()) unregister_cleanup(pending.temp_path);
  if (pending.remove_on_failure) unregister_cleanup(pending.direct_path);
  remove_scratch(pending);
  pending.temp_path.clear();
  pending.direct_path.clear();
  pending.remove_on_failure = false;
  return true;
}

void pending_file_discard(PendingFile& pending) {
  pending.file.reset();
  if (!pending.temp_path.empty()) {
    unlink(pending.temp_path.c_str());
    if (pending.scratch.empty()) unregister_cleanup(pending.temp_path);
    pending.temp_path.clear();
  }
  remove_scratch(pending);
  if (pending.remove_on_failure) {
    unlink(pending.direct_path.c_str());
    unregister_cleanup(pending.direct_path);
    pending.remove_on_failure = false;
  }
  pending.direct_path.clear();
}

// ---------------------------------------------------------------------------
// Folder outputs

namespace {

// The first entry under the folder `path` (relative to `top`) that `ours`
// does not accept, or "" when every entry is the writer's. A link or a
// special file is never the writer's; an unreadable folder is reported as
// itself.
std::string foreign_entry(const std::string& path, const std::string& relative,
                          const FolderEntryTest& ours) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return relative.empty() ? "." : relative;
  std::string found;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((path + "/" + name).c_str(), &st) != 0 ||
        (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || !ours(inner, S_ISDIR(st.st_mode))) {
      found = inner;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      found = foreign_entry(path + "/" + name, inner, ours);
      if (!found.empty()) break;
    }
  }
  closedir(dir);
  return found;
}

// Whether the folder output may go to `path` (links followed): a new name,
// or a folder holding only what `ours` accepts. Sets errno and `foreign`
// as pending_folder_open says; `exists` and `mode` as PendingFolder has them.
bool folder_target_free(const std::string& path, const FolderEntryTest& ours, std::string& foreign,
                        bool& exists, mode_t& mode) {
  foreign.clear();
  exists = false;
  const mode_t mask = umask(0);
  umask(mask);
  mode = 0777 & ~mask;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // A file system's root (a memory card's, say) cannot be swapped for
  // another folder.
  struct stat above;
  if (stat((path + "/..").c_str(), &above) == 0 && above.st_dev != st.st_dev) {
    errno = EXDEV;
    return false;
  }
  foreign = foreign_entry(path, "", ours);
  if (!foreign.empty()) {
    errno = ENOTEMPTY;
    return false;
  }
  exists = true;
  mode = st.st_mode & 07777;
  return true;
}

}  // namespace

PendingFolder::~PendingFolder() { pending_folder_discard(*this); }

bool pending_folder_open(PendingFolder& pending, const std::string& target,
                         const FolderEntryTest& ours, std::string& foreign) {
  pending_folder_discard(pending);
  pending.target = target;
  std::string path = target;
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path = follow_links(path);
  if (path.empty()) {
    errno = ELOOP;
    return false;
  }
  // An existing folder by its real path, so that "." or "out/.." has a
  // folder above it to build the new tree in.
  struct stat st;
  char* real = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? realpath(path.c_str(), nullptr)
                                                                   : nullptr;
  if (real) {
    path = real;
    std::free(real);
  }
  mode_t mode;
  if (!folder_target_free(path, ours, foreign, pending.exists, mode)) return false;
  const std::string scratch = make_scratch_folder(path);
  if (scratch.empty()) return false;
  pending.path = path;
  pending.scratch = scratch;
  pending.mode = mode;
  pending.tree = scratch + "/tree";
  if (mkdir(pending.tree.c_str(), 0700) != 0) {
    const int saved = errno;
    pending_folder_discard(pending);
    errno = saved;
    return false;
  }
  return true;
}

bool pending_folder_commit(PendingFolder& pending, const FolderEntryTest& ours,
                           std::string& foreign) {
  if (pending.scratch.empty()) return false;
  // The target is looked at again: someone may have put a file into it
  // while the tree was being built.
  bool exists = false;
  mode_t mode;
  bool ok = folder_target_free(pending.path, ours, foreign, exists, mode);
  if (ok && chmod(pending.tree.c_str(), exists ? mode : pending.mode) != 0) ok = false;
  if (ok && !exists) {
    // A folder made under the name since it was checked stays: no
    // replacing.
    ok = renameat2(AT_FDCWD, pending.tree.c_str(), AT_FDCWD, pending.path.c_str(),
                   RENAME_NOREPLACE) == 0 ||
         (errno == EINVAL && std::rename(pending.tree.c_str(), pending.path.c_str()) == 0);
  } else if (ok) {
    // The old tree takes the new one's place in the scratch folder and goes
    // with it.
    ok = renameat2(AT_FDCWD, pending.tree.c_str(), AT_FDCWD, pending.path.c_str(),
                   RENAME_EXCHANGE) == 0;
    if (!ok && errno == EINVAL) {
      const std::string old = pending.scratch + "/old";
      ok = std::rename(pending.path.c_str(), old.c_str()) == 0;
      if (ok && std::rename(pending.tree.c_str(), pending.path.c_str()) != 0) {
        const int saved = errno;
        std::rename(old.c_str(), pending.path.c_str());
        errno = saved;
        ok = false;
      }
    }
  }
  const int saved = errno;
  pending_folder_discard(pending);
  errno = saved;
  return ok;
}

void pending_folder_discard(PendingFolder& pending) {
  if (!pending.scratch.empty()) {
    remove_folder(pending.scratch.c_str());
    unregister_cleanup(pending.scratch);
  }
  pending.scratch.clear();
  pending.tree.clear();
}

// ---------------------------------------------------------------------------
// Inputs and run names

bool output_is_input(const std::string& target, const std::string& input) {
  const FileId in = file_id(input);
  if (!in.valid || !(file_id(target) == in)) return false;
  std::fprintf(stderr, "output %s is the input file %s\n", display_name(target).c_str(),
               display_name(input).c_str());
  return true;
}

std::string output_name_fold(std::string_view name) {
  std::string folded(name);
  for (size_t i = 0; i < folded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(folded[i]);
    if (c >= 'A' && c <= 'Z') {
      folded[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < folded.size()) {
      // U+00C0 to U+00DE are C3 80 to C3 9E; their small letters, 0x20
      // further on. U+00D7 (C3 97) is the multiplication sign.
      const unsigned char next = static_cast<unsigned char>(folded[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97)
        folded[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return folded;
}

std::string output_name_claim(OutputNames& names, long index, const std::string& wanted,
                              bool written) {
  if (names.taken.emplace(output_name_fold(wanted), written).second) return wanted;
  std::string stem = wanted;
  const int dot = stripextension(stem);
  const std::string extension = dot > 0 ? wanted.substr(static_cast<size_t>(dot)) : "";
  std::string name;
  for (unsigned long n = 2;; ++n) {
    name = stem + "_" + std::to_string(n) + extension;
    if (names.taken.emplace(output_name_fold(name), written).second) break;
  }
  if (written)
    std::fprintf(stderr, "tile %ld: %s is written as %s\n", index, display_name(wanted).c_str(),
                 display_name(name).c_str());
  return name;
}

bool output_names_refuse(const OutputNames& names, const std::string& path, bool is_input) {
  const std::string hit = output_names_hit(names, path);
  if (hit.empty()) return false;
  std::fprintf(stderr,
               is_input ? "output %s is the input file %s\n" : "output %s is also the file %s\n",
               display_name(path_join(names.folder, hit)).c_str(), display_name(path).c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Text for links and people

std::string href_encode(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  auto encode = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%' || c == '#' || c == '?' || c == ':' || c < 0x20 || c == 0x7F) {
      encode(c);
    } else if (c == 0xEF && i + 2 < name.size() && name[i + 1] == '\xBF' &&
               (name[i + 2] == '\xBE' || name[i + 2] == '\xBF')) {
      for (int k = 0; k < 3; ++k) encode(static_cast<unsigned char>(name[i + k]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string display_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F: the C1 controls, which terminals act on too.
          hex(c);
          hex(static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Standard output

int stdout_status() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fputs("error writing standard output\n", stderr);
  return 1;
}
