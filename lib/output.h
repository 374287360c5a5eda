// output: the one way the library and the programs write files, so that no
// user file is lost and nothing is written where it must not be.
//
// Two kinds of output file:
// - A named output is a path the user typed (mosaiq's root document,
//   gmfkit's OUT.gmf and OUT.geojson). It behaves as a shell redirect would:
//   a symbolic link is followed, a FIFO or device is written directly, and a
//   regular file is written beside the target and renamed into place when
//   complete, keeping the replaced file's permission bits.
// - A folder output is a file whose name comes from a GMF file or a KAL list
//   (tile images, tile documents, KAL files, world files), written into a
//   folder the user named. An untrusted name never steers a write: an entry
//   of that name that is a link, has other hard links or is no regular file
//   is replaced by a new regular file, never written into.
//
// Every temporary file, every scratch folder (with any folders in it), and
// every folder output still being written is removed when the process ends
// through exit() or by a signal that ends it (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2) before it
// is committed; the process then ends by that signal as it would have. A
// signal ignored when the first output was opened stays ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "geotools.h"

// ---------------------------------------------------------------------------
// One output file being written. `file` is open for writing while pending.

struct PendingFile {
  std::string target;     // the path the output is known by
  std::string temp_path;  // temporary file beside the target, "" when none
  std::string rename_to;  // what temp_path replaces: the target, links followed
  // The path written directly: a new folder output created under its own
  // name, or a FIFO/device named output; "" when a temporary file is used.
  std::string direct_path;
  bool remove_on_failure = false;  // direct_path was created by us
  // A private folder beside the target holding temp_path and every scratch
  // file of the writer (pending_file_open_scratch); "" when none.
  std::string scratch;
  int scratch_fd = -1;  // the folder, open, so that it can be named by number
  unsigned mode = 0;    // permission bits the committed file gets
  FilePtr file;

  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();
};

// Opens the named output `target` for writing. A symbolic link is followed
// (the file it points to is replaced, the link stays); an existing FIFO,
// device or socket is opened directly (temp_path stays ""); otherwise a new
// temporary file is made in the folder of the (followed) target, under a
// short name of its own, with the permission bits of the file it will
// replace, or 0666 less the umask for a new file.
// @return false, nothing created, when the target is a directory, a link
//         chain does not end, an existing file the caller may not write
//         (errno EACCES, as a shell redirect refuses it), or its folder
//         does not take a new file.
bool pending_file_open(PendingFile& pending, const std::string& target);

// Opens the named output `target` for a writer that makes files of its own
// beside the one it writes (GDAL's drivers: journals, overviews, scratch
// databases). The checks are those of pending_file_open; then, for a
// regular target, a private folder is made beside it (so the final rename
// stays on one file system), and the output is written there as `name`
// (temp_path, created empty with the bits the output will get; `file` is
// left closed). Every file of the writer belongs in that folder (see
// pending_scratch_path); commit and discard remove it with everything in it,
// as do exit() and the signals above. A FIFO or device target is opened
// directly as by pending_file_open, with no folder.
// @return false, nothing created, as pending_file_open.
bool pending_file_open_scratch(PendingFile& pending, const std::string& target,
                               const std::string& name);

// The path of `name` in the pending output's scratch folder, spelled so that
// no folder name above it (maps.zip/, old.kmz.d/) can be taken for part of
// the file's name: "/proc/self/fd/N/name" where /proc is mounted, else the
// folder's own path.
std::string pending_scratch_path(const PendingFile& pending, const std::string& name);

// Opens the folder output `folder` + `name` ("out", "out/" and "" all work)
// for writing. When no entry has that name, the file is created under it at
// once (and removed again if the output fails). An existing regular file
// with no other hard links is replaced through a temporary file (so it
// survives a failed write) and keeps its permission bits; a symbolic link,
// a file with other hard links, or any other entry that is not a directory
// is replaced by a new regular file. `text` selects a buffered text stream;
// otherwise the stream is unbuffered.
// @return false, nothing created, when the entry is a directory or the
//         folder does not take a new file.
bool folder_file_open(PendingFile& pending, const std::string& folder, const std::string& name,
                      bool text);

// Closes the stream (checking that every byte was written; a caller may
// close it itself first and let another writer fill temp_path) and puts the
// output in place: gives the temporary file the permission bits of the file
// it replaces (or of a new file: 0666 less the umask), even when another
// writer made it anew, renames it onto its target and removes the scratch
// folder.
// @return true on success; on failure the temporary file, or a file this
//         output created, is removed and an earlier file is left as it was.
bool pending_file_commit(PendingFile& pending);

// Closes and removes the temporary file, the scratch folder, or the file
// this output created; an earlier file and a FIFO or device are left as
// they were.
void pending_file_discard(PendingFile& pending);

// ---------------------------------------------------------------------------
// A folder output: a whole tree of files (gmfexport's folder of web tiles)
// that the user names as one output. It is built in a private scratch
// folder beside the target and put in place only when complete, so that a
// failed or interrupted run leaves nothing, and it never replaces a folder
// holding anything the writer itself did not make (a user who typed
// ~/Desktop/ by mistake loses nothing).

struct PendingFolder {
  std::string target;  // as the user gave it
  std::string path;    // the folder made or replaced: target, links followed, no "/" at the end
  // A private folder beside `path`, holding `tree` and every scratch file
  // of the writer; removed on every way out, with everything in it.
  std::string scratch;
  std::string tree;     // scratch + "/tree": the folder being built
  bool exists = false;  // `path` is a folder already (empty, or one this writer made)
  unsigned mode = 0;    // permission bits the committed folder gets

  PendingFolder() = default;
  PendingFolder(const PendingFolder&) = delete;
  PendingFolder& operator=(const PendingFolder&) = delete;
  ~PendingFolder();
};

// Whether an entry of an existing folder is one the writer itself makes:
// `relative` is its path inside the folder ("3/4/5.png"), `folder` whether
// it is a folder. Symbolic links and special files are never asked about:
// they are never the writer's.
using FolderEntryTest = std::function<bool(const std::string& relative, bool folder)>;

// Opens the folder output `target` ("out" and "out/" alike). It may be a
// new name, an empty folder, or a folder every entry of which, at any
// depth, `ours` accepts (what an earlier run of the writer left); a
// symbolic link to a folder is followed (the folder is replaced, the link
// stays). Then the scratch folder is made beside it, with `tree` in it,
// empty.
// @return false, nothing created, with errno: ENOTDIR when the target
//         exists and is no folder, ENOTEMPTY when the folder holds an entry
//         that is not the writer's (`foreign` names it, relative to the
//         folder), EXDEV when it is the root of a file system (a mount
//         point, which cannot be swapped), ELOOP for a link chain that does
//         not end, or why the folder beside it takes no new folder.
bool pending_folder_open(PendingFolder& pending, const std::string& target,
                         const FolderEntryTest& ours, std::string& foreign);

// Puts `tree` in place: it gets the permission bits of the folder it
// replaces (0777 less the umask for a new one), the target is checked again
// as pending_folder_open checks it, and then a new target is one rename; an
// existing folder is swapped with the tree in one step (renameat2 with
// RENAME_EXCHANGE; two renames where the file system cannot), and the old
// tree goes with the scratch folder.
// @return false, errno and `foreign` set as by pending_folder_open, when
//         the tree cannot be put in place; the scratch folder is then
//         removed and an earlier folder left as it was.
bool pending_folder_commit(PendingFolder& pending, const FolderEntryTest& ours,
                           std::string& foreign);

// Removes the scratch folder with the tree and everything else in it.
void pending_folder_discard(PendingFolder& pending);

// ---------------------------------------------------------------------------
// Inputs that no output may replace, and the names of one run.

// The named output `target` would replace the file `input` (same device
// and inode, links followed).
// @return true after "output %s is the input file %s\n" on standard error.
bool output_is_input(const std::string& target, const std::string& input);

// The names a run gives its files in one folder, worked out before anything
// is written, in the order the outputs are written. A name (its case-folded
// form, output_name_fold) maps to whether this run writes it (a tile image
// named in a KAL file is only referred to).
struct OutputNames {
  std::string folder;  // as the user gave it
  std::unordered_map<std::string, bool> taken;
};

// The form in which two file names are compared: ASCII and Latin-1 letters
// (U+00C0 to U+00DE but U+00D7, as UTF-8) folded to lower case, because
// memory cards and other case-insensitive file systems, where output
// folders are often copied, hold "A.BMP" and "a.bmp" as one file.
std::string output_name_fold(std::string_view name);

// Claims `wanted` for tile `index` (counted from 0). A name already taken
// by an earlier output of the run, letter case aside, is made unique by
// inserting "_2", "_3", ... (the first free one) before the extension that
// stripextension would cut; for a file the run writes, "tile %ld: %s is
// written as %s\n" is then printed on standard error.
// @return the name to use.
std::string output_name_claim(OutputNames& names, long index, const std::string& wanted,
                              bool written = true);

// Refuses a run in which one of the files it writes into its folder would
// be the file at `path`, a named output or an input (the same folder by
// device and inode, and a claimed name). Prints "output %s is the input
// file %s\n" for an input, or "output %s is also the file %s\n" for a named
// output (folder + name, then the path) on standard error.
// @return true when refused.
bool output_names_refuse(const OutputNames& names, const std::string& path, bool is_input);

// ---------------------------------------------------------------------------
// Text for links and people

// Percent-encodes the characters of a file name that would change what a
// link means or that XML cannot hold: "%", "#", "?", ":", U+0000 to U+001F,
// U+007F, U+FFFE and U+FFFF (each UTF-8 byte as "%" and two upper-case hex
// digits). Blanks and other non-ASCII text stay as they are.
std::string href_encode(std::string_view name);

// A name (or a path that holds one) made safe to print on a terminal: tab,
// CR, LF and backslash become \t, \r, \n and \\, every other control
// character (C0, DEL and the C1 range) becomes \xNN (lower-case hex) per byte.
std::string display_name(std::string_view text);

// ---------------------------------------------------------------------------
// Standard output

// Flushes standard output and checks that everything printed was written.
// @return 0, or 1 after "error writing standard output\n".
int stdout_status();
