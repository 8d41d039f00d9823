// The output file of a command, claimed before anything is written to it:
// a regular file or no file at all (never a device, a FIFO, a directory or a
// symbolic link, which a rename or a truncation would replace or hang on), and
// not one that another of our commands is writing (an advisory lock on the
// file, held for as long as the claim).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace host {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a file that the claim created, or one that was there and has
  // been written since the claim, unless kept.
  ~OutputFile();

  // False with one line for the user ("cannot write 'x': it is a FIFO").
  // The name is used byte for byte.
  bool Claim(const std::string& path, std::string* error);
  // The file stays, whatever is at the path now.
  void Keep() { m_bKeep = true; }
  // Removes the file now when the claim created it or it changed since the
  // claim (as the destructor would); a file that was there and is untouched stays.
  void Abandon();

  const std::string& Path() const { return m_path; }
  bool Existed() const { return m_bExisted; }
  // An empty file found at the claim, now held: the claim of a recording
  // that was killed. It is then taken as absent (and removed when abandoned).
  void TakeOverEmpty();
  // The folder holding the file, open, and the file's own name in it: a file
  // next to it can be named through /proc/self/fd whatever bytes the folder's
  // path holds.
  int DirFd() const { return m_dirFd; }
  const std::string& Leaf() const { return m_leaf; }

 private:
  std::string m_path;
  std::string m_leaf;
  int m_fd = -1;
  int m_dirFd = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  struct timespec m_mtime {};
  bool m_bExisted = false;
  bool m_bKeep = false;
};

// A file written beside a claimed output and put in its place once
// finished, so that a failure keeps the file that was there. It gets the
// permissions the output has (or a new file there would have).
class BesideFile {
 public:
  BesideFile() = default;
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;
  // Removes the file unless it was put in place.
  ~BesideFile() { Remove(); }

  // Creates `leaf` in the output's folder; "XXXXXX" in it becomes a unique
  // part. False with one line for the user.
  bool Create(const OutputFile& output, const std::string& leaf, std::string* pError);
  // The file as the output's own path names it, and through the open folder
  // (whatever bytes the folder's path holds).
  const std::string& Path() const { return m_path; }
  std::string FolderPath() const;
  const std::string& Leaf() const { return m_leaf; }
  // Renames it over the output. False with one line.
  bool PutInPlace(std::string* pError);
  void Remove();

 private:
  std::string FolderPathOf(const std::string& leaf) const;

  int m_dirFd = -1;  // the output's, not owned
  std::string m_path, m_leaf, m_target, m_targetLeaf;
};

// The name the built-in sink's file beside an output gets: hidden, six
// letters and digits in place of the "XXXXXX", the output's extension last.
std::string BesideTemplate(const std::string& leaf);

// What killed recordings of the output `path` left beside it. The caller holds
// the output (its claim or its lock), so no recording of it writes there now.
// - bOutputThere (the output holds a file of its own): the temporaries of a
//   remux of it are removed, being copies of part of it.
// - The built-in sink's files beside it: one that plays is moved to a name of
//   its own beside the output, NAME.recovered.EXT (NAME.recovered-2.EXT... when
//   taken; nothing is replaced), one that does not is removed; the
//   temporaries of their own remux go first.
// Returns the paths of the files recovered, in the form `path` has.
std::vector<std::string> RecoverLeftovers(const std::string& path, bool bOutputThere);

}  // namespace host
