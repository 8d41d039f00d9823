// The output file of a command, claimed before anything is written to it:
// a regular file or no file at all (never a device, a FIFO, a directory or a
// symbolic link, which a rename or a truncation would replace or hang on), and
// not one that another of our commands is writing (an advisory lock on the
// file, held for as long as the claim).
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a file that the claim created and that was not kept.
  ~OutputFile();

  // False with one line for the user ("cannot write 'x': it is a FIFO").
  // The name is used byte for byte.
  bool Claim(const std::string& path, std::string* error);
  // The file stays, whatever is at the path now.
  void Keep() { m_bKeep = true; }
  // Removes the file now when the claim created it (as the destructor would).
  void Abandon();

  const std::string& Path() const { return m_path; }
  bool Existed() const { return m_bExisted; }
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
  bool m_bExisted = false;
  bool m_bKeep = false;
};

}  // namespace host
