// radidido records: writes a record file from JSON lines through the module's
// WRecordFileWriter, and prints a record file as the same JSON lines.
//   radidido records write OUT.asf < lines.jsonl
//   radidido records dump FILE.asf > lines.jsonl
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "WRecordFile/IRecordFileWriter.h"
#include "WRecordFile/RecordDecoder.h"
#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/HostText.h"
#include "host/OutputFile.h"
#include "host/records/RecordsJson.h"
#include "winlayer/asf_reader.h"
#include "winlayer/text.h"

namespace host {

namespace {

using records::JsonValue;
using Kind = JsonValue::Kind;

// Joins texts by appending: one allocation, and no operator+ chains, whose
// inlined copies GCC 12 misreports at -O3 (-Wrestrict).
std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p.data(), p.size());
  return out;
}

// Used both by the check in Format and by RunDump, so the room printed beside a dumped format
// block compares equal when that line is read back.
std::u16string RoomNameOf(const std::vector<uint8_t>& block) {
  return wrecordfile::FormatBlockRoomName(block.data(), block.size());
}

// Builds the smallest block for a room: zero bytes up to the name's offset, the name in UTF-16, a
// 2-byte terminator. A room of "ab" adds 4 + 2 = 6 bytes to the offset.
std::vector<uint8_t> FormatBlockFor(const std::u16string& room) {
  std::vector<uint8_t> block(wrecordfile::kFormatBlockRoomNameOffset, 0);
  for (char16_t c : room) {
    // Low byte first, so U+0416 is stored as 16 04 whatever the byte order of the host.
    block.push_back(uint8_t(c));
    block.push_back(uint8_t(c >> 8));
  }
  block.push_back(0);
  block.push_back(0);
  // The length is known only now. It counts the whole block, its own 4 bytes and the terminator
  // included, which is the rule Format also holds a given block to.
  uint32_t n = uint32_t(block.size());
  std::memcpy(block.data(), &n, 4);
  return block;
}

// The match is exact, case included: "title" is not "Title". The index is the number SetAttribute
// takes; -1 means the name is not in the table.
int AttributeIndex(const std::u16string& name) {
  for (int i = 0; i < wrecordfile::kAttributeCount; ++i)
    if (name == wrecordfile::kAttributeNames[i]) return i;
  return -1;
}

// One failure: where it happened and what was wrong.
struct LineError {
  // Counted from 1; 0 means the failure belongs to no input line, and Text then leaves the prefix
  // out.
  size_t line = 0;
  std::string field;
  std::string what;
  bool set = false;
  // Returns false whatever it is given, so a caller can record the failure and return it in one
  // statement.
  bool Set(size_t l, std::string f, std::string w) {
    line = l;
    field = std::move(f);
    what = std::move(w);
    set = true;
    return false;
  }
  std::string Text() const {
    std::string s;
    if (line) s += Cat({"line ", std::to_string(line), ": "});
    if (!field.empty()) s += Cat({"field '", field, "': "});
    s += what;
    return s;
  }
};

// Feeds parsed lines to the writer and enforces their order: an optional stream type, one format
// line, attributes, then records. Writing begins only at the first record, or in Finish when there
// is none, because attributes must be set before it. The writer is borrowed: RunWrite creates and
// releases it.
class RecordWriter {
 public:
  RecordWriter(wrecordfile::IRecordFileWriter* w, std::u16string tempName) : m_w(w), m_tempName(std::move(tempName)) {}

  // Keeps the line number and the error target for Fail, then picks the handler by the first known
  // field. An object that mixes two kinds of line still reaches one handler, whose Only check
  // refuses the foreign field.
  bool Line(size_t n, const JsonValue& obj, LineError* err) {
    m_line = n;
    m_err = err;
    if (obj.kind != Kind::Object) return Fail("", "a line must hold one JSON object");
    if (obj.Find("stream_type") || obj.Find("stream_subtype")) return StreamType(obj);
    if (obj.Find("format") || obj.Find("room")) return Format(obj);
    if (obj.Find("attribute")) return Attribute(obj);
    if (obj.Find("type")) return Record(obj);
    return Fail("", "no known field (stream_type, format, room, attribute or type)");
  }

  bool Finish(LineError* err) {
    m_err = err;
    // What fails from here on concerns the whole file, so the message must not carry the number of
    // the last line.
    m_line = 0;
    if (!m_bFormat) return Fail("", "no format or room line: the file needs its stream format");
    // Input without a single record has not begun writing yet; it still gives a file, with its
    // format and attributes.
    if (!m_bBegun && !Begin()) return false;
    HRESULT hr = m_w->EndWriting();
    if (FAILED(hr)) return Fail("", Cat({"EndWriting failed: ", DescribeHResult(hr)}));
    return true;
  }

 private:
  bool Fail(const std::string& field, const std::string& what) { return m_err->Set(m_line, field, what); }
  bool Failed(const char* call, HRESULT hr) { return Fail("", Cat({call, " failed: ", DescribeHResult(hr)})); }

  // Every field of the object must be one of `allowed`.
  bool Only(const JsonValue& obj, std::initializer_list<const char*> allowed) {
    // A misspelled field such as "flags" is refused by name here; otherwise it would pass
    // unnoticed and only the missing "flag" would be reported, or nothing if the field is
    // optional.
    for (const auto& [key, value] : obj.members) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || key == a;
      if (!ok) return Fail(key, "not a field of this line");
    }
    return true;
  }
  bool Text(const JsonValue& obj, const char* field, std::u16string* out) {
    const JsonValue* v = obj.Find(field);
    if (!v) return Fail(field, "missing");
    if (v->kind != Kind::String) return Fail(field, "must be a string");
    *out = v->text;
    return true;
  }
  // The field name is passed separately because the elements of an array have no key of their own.
  // The limit goes into the message: a max of 0xFF reads "from 0 to 255".
  bool UnsignedValue(const JsonValue& v, const std::string& field, uint64_t max, uint64_t* out) {
    auto n = records::AsUnsigned(v, max);
    if (!n) return Fail(field, Cat({"must be an integer from 0 to ", std::to_string(max)}));
    *out = *n;
    return true;
  }
  bool Unsigned(const JsonValue& obj, const char* field, uint64_t max, uint64_t* out) {
    const JsonValue* v = obj.Find(field);
    if (!v) return Fail(field, "missing");
    return UnsignedValue(*v, field, max, out);
  }
  bool Bytes(const JsonValue& obj, const char* field, std::vector<uint8_t>* out) {
    std::u16string text;
    if (!Text(obj, field, &text)) return false;
    if (!records::Base64Decode(text, out)) return Fail(field, "is not base64");
    return true;
  }

  // The line as a whole may be left out, since Finish asks only for a format, but once present it
  // needs both GUIDs: Text fails on a missing one.
  bool StreamType(const JsonValue& obj) {
    if (!Only(obj, {"stream_type", "stream_subtype"})) return false;
    if (m_bFormat) return Fail("stream_type", "must come before the format line");
    GUID guids[2];
    const char* fields[2] = {"stream_type", "stream_subtype"};
    for (int i = 0; i < 2; ++i) {
      std::u16string text;
      if (!Text(obj, fields[i], &text)) return false;
      auto g = ParseGuid(ToUtf8(text));
      if (!g) return Fail(fields[i], "is not a GUID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
      guids[i] = *g;
    }
    HRESULT hr = m_w->SetStreamType(&guids[0], &guids[1]);
    return SUCCEEDED(hr) || Failed("SetStreamType", hr);
  }

  // Accepts either a complete block in base64, optionally with its room name, or a room name
  // alone, from which the block is built. A second format line is refused.
  bool Format(const JsonValue& obj) {
    if (!Only(obj, {"format", "room"})) return false;
    if (m_bFormat) return Fail(obj.Find("format") ? "format" : "room", "the file has one format line");
    std::vector<uint8_t> block;
    if (obj.Find("format")) {
      // A dumped line carries the room beside the block only for reading.
      if (!Bytes(obj, "format", &block)) return false;
      // Must precede the copy below, which reads 4 bytes.
      if (block.size() < 4) return Fail("format", "a format block begins with its 4-byte length");
      uint32_t n;
      std::memcpy(&n, block.data(), 4);
      // SetStreamFormat gets a pointer and no size, so the length word inside the block has to
      // agree with the bytes really there.
      if (n != block.size())
        return Fail("format", Cat({"its length word says ", std::to_string(n), " bytes, the block has ",
                                   std::to_string(block.size())}));
      // The block decides what is written. A room edited in a dumped line without changing the
      // block would have no effect, so a difference is an error.
      if (const JsonValue* room = obj.Find("room")) {
        if (room->kind != Kind::String) return Fail("room", "must be a string");
        if (room->text != RoomNameOf(block)) return Fail("room", "differs from the room name inside the format");
      }
    } else {
      std::u16string room;
      if (!Text(obj, "room", &room)) return false;
      // FormatBlockFor ends the name with a 0 character; one inside the name could not be told
      // from that end.
      if (room.find(u'\0') != std::u16string::npos) return Fail("room", "must not contain a 0 character");
      block = FormatBlockFor(room);
    }
    HRESULT hr = m_w->SetStreamFormat(block.data());
    if (FAILED(hr)) return Fail(obj.Find("format") ? "format" : "room", Cat({"SetStreamFormat failed: ", DescribeHResult(hr)}));
    // Set only after the writer took the format. From here on stream type and format lines are
    // refused, and attributes and records are allowed.
    m_bFormat = true;
    return true;
  }

  bool Attribute(const JsonValue& obj) {
    if (!Only(obj, {"attribute", "value"})) return false;
    std::u16string name, value;
    if (!Text(obj, "attribute", &name) || !Text(obj, "value", &value)) return false;
    int index = AttributeIndex(name);
    if (index < 0) {
      std::string what(1, '\'');
      what += ToUtf8(name);
      what += "' is none of Title, Copyright, CopyrightURL, Description, Author, WM/Provider, WM/Publisher, "
              "WM/ProtectionType, WM/Year";
      return Fail("attribute", what);
    }
    // The value is handed over as a 0-terminated string, so whatever followed an inner 0 would be
    // lost.
    if (value.find(u'\0') != std::u16string::npos) return Fail("value", "must not contain a 0 character");
    // Attributes have a window: after the format line and before Begin has run for the first
    // record.
    if (!m_bFormat) return Fail("attribute", "must come after the format line");
    if (m_bBegun) return Fail("attribute", "must come before the first record");
    HRESULT hr = m_w->SetAttribute(index, value.c_str());
    if (FAILED(hr)) return Fail("value", Cat({"SetAttribute failed: ", DescribeHResult(hr)}));
    return true;
  }

  // Each kind of record calls this just before its first write, and Finish calls it for a file
  // without records. The flag is set only when both calls succeeded.
  bool Begin() {
    HRESULT hr = m_w->SetOutputFileName(m_tempName.c_str());
    if (FAILED(hr)) return Failed("SetOutputFileName", hr);
    hr = m_w->BeginWriting();
    if (FAILED(hr)) return Failed("BeginWriting", hr);
    m_bBegun = true;
    return true;
  }

  // Types 1 and 2 carry a value, a flag and data, type 4 three values and a text, types 3, 5 and 6
  // data alone. In each branch the fields are checked before Begin, so a faulty first record does
  // not start the file.
  bool Record(const JsonValue& obj) {
    uint64_t type = 0, time = 0;
    // Line comes here only when "type" exists, so Find cannot return null. AsUnsigned lets 0
    // through, which is why 0 is tested separately.
    auto t = records::AsUnsigned(*obj.Find("type"), wrecordfile::kRecordType6);
    if (!t || *t == 0) return Fail("type", "must be an integer from 1 to 6");
    type = *t;
    // The whole 64-bit range is accepted and passed on without scaling; RunDump prints sample
    // times the same way.
    if (!Unsigned(obj, "time", UINT64_MAX, &time)) return false;
    if (!m_bFormat) return Fail("type", "a record must come after the format line");
    HRESULT hr = S_OK;
    if (type == wrecordfile::kRecordType1 || type == wrecordfile::kRecordType2) {
      if (!Only(obj, {"type", "time", "value", "flag", "data"})) return false;
      uint64_t value = 0, flag = 0;
      // These limits are what make the later casts to DWORD and BYTE lossless.
      if (!Unsigned(obj, "value", 0xFFFFFFFFu, &value) || !Unsigned(obj, "flag", 0xFF, &flag) ||
          !Bytes(obj, "data", &m_data))
        return false;
      if (!m_bBegun && !Begin()) return false;
      // data() of an empty vector may be null; an empty record is passed as a valid pointer with
      // length 0 instead.
      const BYTE* p = m_data.empty() ? reinterpret_cast<const BYTE*>("") : m_data.data();
      hr = type == wrecordfile::kRecordType1 ? m_w->WriteSampleType1(time, DWORD(value), BYTE(flag), p, DWORD(m_data.size()))
                     : m_w->WriteSampleType2(time, DWORD(value), BYTE(flag), p, DWORD(m_data.size()));
    } else if (type == wrecordfile::kRecordType4) {
      if (!Only(obj, {"type", "time", "values", "text"})) return false;
      const JsonValue* values = obj.Find("values");
      if (!values) return Fail("values", "missing");
      if (values->kind != Kind::Array || values->items.size() != 3) return Fail("values", "must be an array of 3 integers");
      uint64_t v[3];
      for (int i = 0; i < 3; ++i)
        if (!UnsignedValue(values->items[size_t(i)], "values", 0xFFFFFFFFu, &v[i])) return false;
      std::u16string text;
      if (!Text(obj, "text", &text)) return false;
      // Passed on as a 0-terminated string, like an attribute's value, so an inner 0 would cut the
      // text short.
      if (text.find(u'\0') != std::u16string::npos) return Fail("text", "must not contain a 0 character");
      if (!m_bBegun && !Begin()) return false;
      hr = m_w->WriteSampleType4(time, DWORD(v[0]), DWORD(v[1]), DWORD(v[2]), text.c_str());
    } else {
      // The range check above leaves only types 3, 5 and 6 for this branch.
      if (!Only(obj, {"type", "time", "data"})) return false;
      if (!Bytes(obj, "data", &m_data)) return false;
      if (!m_bBegun && !Begin()) return false;
      const BYTE* p = m_data.empty() ? reinterpret_cast<const BYTE*>("") : m_data.data();
      DWORD n = DWORD(m_data.size());
      hr = type == wrecordfile::kRecordType3 ? m_w->WriteSampleType3(time, p, n)
           : type == wrecordfile::kRecordType5 ? m_w->WriteSampleType5(time, p, n)
                       : m_w->WriteSampleType6(time, p, n);
    }
    if (FAILED(hr)) return Fail("", Cat({"WriteSampleType", std::to_string(type), " failed: ", DescribeHResult(hr)}));
    return true;
  }

  wrecordfile::IRecordFileWriter* m_w;
  std::u16string m_tempName;
  size_t m_line = 0;
  // Points at the caller's LineError, set on entry to Line and Finish; Fail writes through it, so
  // it must be set before any check runs.
  LineError* m_err = nullptr;
  bool m_bFormat = false;
  bool m_bBegun = false;
  // Holds the decoded bytes of the current record; as a member it can reuse its storage from one
  // record to the next.
  std::vector<uint8_t> m_data;
};

// 0 until a stop signal comes, then its number, which RunWrite uses to name the signal. The type
// is one a signal handler may write.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) { g_stopSignal = sig; }

// Standard input a line at a time, read with read(2): libstdc++ retries a
// read that a signal interrupted, so SIGINT and SIGTERM could not end the
// input of std::getline.
class StdinLines {
 public:
  // False at the end of the input, on a read error or once a stop signal came.
  bool Next(std::string* pLine) {
    for (;;) {
      // Tested before the buffer is searched, so after a stop even complete lines already read are
      // left unused.
      if (g_stopSignal) return false;
      const size_t nl = m_buf.find('\n', m_pos);
      if (nl != std::string::npos) {
        pLine->assign(m_buf, m_pos, nl - m_pos);
        m_pos = nl + 1;
        return true;
      }
      // A last line without a newline still counts and is handed out once: "a\nb" gives "a", then
      // "b", then false.
      if (m_bEnd) {
        if (m_pos >= m_buf.size()) return false;
        pLine->assign(m_buf, m_pos, std::string::npos);
        m_pos = m_buf.size();
        return true;
      }
      // Drops the lines already handed out before reading more, so the buffer keeps only the
      // unfinished line and does not grow with the whole input.
      m_buf.erase(0, m_pos);
      m_pos = 0;
      char chunk[65536];
      // An interrupted read fails with EINTR and sets nothing below; the loop goes back to the
      // top, where the stop flag ends the input.
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        m_buf.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        m_bEnd = true;
      } else if (errno != EINTR) {
        m_bEnd = m_bBad = true;
      }
    }
  }
  // Next returns false for a read error as it does for the end of input; this tells the two apart
  // once the loop is over.
  bool Bad() const { return m_bBad; }

 private:
  std::string m_buf;
  size_t m_pos = 0;
  bool m_bEnd = false;
  bool m_bBad = false;
};

// Copies a finished file to standard output; false with errno set.
bool CopyToStdout(int fd) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take less than offered: if 4096 of 65536 bytes go out, the next write starts at
    // 4096 with 61440 left. An interrupted write adds nothing and is tried again.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(STDOUT_FILENO, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) return false;
      if (w > 0) done += w;
    }
  }
}

// Closes its descriptor on every return path. It must not be copied, or both copies would close
// the same number.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// Prepares the destination and a temporary name, creates the module's writer, feeds it the input,
// and only after a successful Finish moves or copies the result out. Returns the exit status: 0,
// or 1 after a message on standard error.
int RunWrite(const std::string& outName) {
  // "-" is standard output, which the writer cannot seek back in to finish
  // the header: the file is made in the temporary folder and copied out.
  const bool bStdout = outName == "-";
  OutputFile output;
  OwnedFd tempFolder;
  std::string error;
  if (bStdout) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR means /tmp. The folder stays open because the temporary file is
    // named, opened and removed through this descriptor.
    tempFolder.fd = open(tmp && *tmp ? tmp : "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFolder.fd < 0) {
      std::fprintf(stderr, "radidido records: cannot open the temporary folder: %s\n", std::strerror(errno));
      return 1;
    }
  } else if (!output.Claim(outName, &error)) {
    // Refuses devices, FIFOs, directories and links, and a file another run
    // is writing; the name is used byte for byte.
    std::fprintf(stderr, "radidido records: %s\n", error.c_str());
    return 1;
  }
  // The records go to a file beside the output, named through the open
  // folder so that the writer, which takes UTF-16 names, gets an ASCII path
  // whatever bytes the output's path holds; it is put in place when done.
  std::u16string wideLeaf;
  const std::string leaf = bStdout ? std::string() : output.Leaf();
  const bool bPlainLeaf = !bStdout && winlayer::Utf8ToUtf16(leaf, wideLeaf) && leaf.find('\\') == std::string::npos;
  // With process 4242, "out.asf" gives "out.asf.part4242". Standard output, a name that is not
  // UTF-8 or one with a backslash gives ".records.part4242".
  const std::string tempLeaf = Cat({bPlainLeaf ? leaf : std::string(".records"), ".part", std::to_string(getpid())});
  BesideFile beside;
  if (!bStdout && !beside.Create(output, tempLeaf, &error)) {
    std::fprintf(stderr, "radidido records: %s\n", error.c_str());
    return 1;
  }
  const std::string tempName =
      bStdout ? Cat({"/proc/self/fd/", std::to_string(tempFolder.fd), "/", tempLeaf}) : beside.FolderPath();
  std::u16string wideTempName;
  winlayer::Utf8ToUtf16(tempName, wideTempName);

  std::unique_ptr<ComponentManager> manager = OpenHost(GlobalOptions(), &error);
  if (!manager) {
    std::fprintf(stderr, "radidido records: %s\n", error.c_str());
    return 1;
  }
  wrecordfile::IRecordFileWriter* writer = nullptr;
  HRESULT hr = manager->CreateInstance(wrecordfile::CLSID_WRecordFileWriter, wrecordfile::IID_IRecordFileWriter, nullptr,
                                       reinterpret_cast<void**>(&writer));
  if (FAILED(hr) || !writer) {
    std::fprintf(stderr, "radidido records: cannot create WRecordFileWriter: %s\n", DescribeHResult(hr).c_str());
    return 1;
  }

  // A stop ends the input and the file is finished with what came so far.
  struct sigaction sa {};
  // sa_flags stays 0, without SA_RESTART: a signal has to break a blocked read for StdinLines to
  // notice the stop.
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  LineError err;
  bool ok = true;
  size_t n = 0;
  {
    // The block ends the RecordWriter before the Release below, as it holds the writer's pointer
    // without a reference of its own.
    RecordWriter rw(writer, wideTempName);
    StdinLines input;
    std::string line;
    while (ok && input.Next(&line)) {
      // Blank lines are counted too, so the numbers in messages match the input as an editor shows
      // it.
      ++n;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      JsonValue obj;
      std::string why;
      if (!records::ParseJson(line, &obj, &why)) {
        ok = err.Set(n, "", Cat({"not JSON (", why, ")"}));
        break;
      }
      ok = rw.Line(n, obj, &err);
    }
    // Without this a read error would look like the end of input and leave a shortened file
    // reported as complete.
    if (ok && input.Bad()) ok = err.Set(0, "", "cannot read standard input");
    // Also runs after a stop signal, since that leaves ok true: the records so far become a
    // finished file.
    if (ok) ok = rw.Finish(&err);
  }
  writer->Release();
  if (!ok) {
    // Standard output has no BesideFile, so its temporary file is removed by name. The result is
    // ignored because the file may not exist yet if writing never began.
    if (bStdout) unlinkat(tempFolder.fd, tempLeaf.c_str(), 0);
    std::fprintf(stderr, "radidido records: %s; no file written\n", err.Text().c_str());
    return 1;
  }
  if (bStdout) {
    OwnedFd done;
    done.fd = openat(tempFolder.fd, tempLeaf.c_str(), O_RDONLY | O_CLOEXEC);
    // Once open, the file stays readable without its name, so nothing is left in the folder even
    // if the copy fails.
    unlinkat(tempFolder.fd, tempLeaf.c_str(), 0);
    signal(SIGPIPE, SIG_IGN);  // a reader that went away is an error here, not a death
    if (done.fd < 0 || !CopyToStdout(done.fd)) {
      std::fprintf(stderr, "radidido records: cannot write to standard output: %s\n", std::strerror(errno));
      return 1;
    }
  } else if (!beside.PutInPlace(&error)) {
    std::fprintf(stderr, "radidido records: %s\n", error.c_str());
    return 1;
  }
  output.Keep();
  if (g_stopSignal)
    std::fprintf(stderr, "radidido records: stopped by %s after line %zu; %s holds the records so far\n",
                 g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM", n, bStdout ? "standard output" : outName.c_str());
  return 0;
}

std::string U64(uint64_t v) { return std::to_string(v); }

// Prints stream type, format, attributes and then records, the order RecordWriter demands, so the
// output can be fed to the write action.
int RunDump(const std::string& name) {
  winlayer::AsfReader reader;
  if (!reader.Open(name)) {
    std::fprintf(stderr, "radidido records: %s: %s\n", name.c_str(), reader.Error().c_str());
    return 1;
  }
  if (reader.Streams().size() != 1) {
    std::fprintf(stderr, "radidido records: %s has %zu streams; a record file has one\n", name.c_str(),
                 reader.Streams().size());
    return 1;
  }
  const winlayer::AsfStream& stream = reader.Streams()[0];
  std::string out;
  out += Cat({"{\"stream_type\": \"", FormatGuid(stream.mediaType.majortype), "\", \"stream_subtype\": \"",
              FormatGuid(stream.mediaType.subtype), "\"}\n"});
  const std::u16string room = RoomNameOf(stream.mediaType.format);
  out += Cat({"{\"format\": \"", records::Base64Encode(stream.mediaType.format.data(), stream.mediaType.format.size()),
              "\", \"room\": ", records::JsonString(room), "}\n"});
  // Goes through the same table as AttributeIndex, so the names printed are ones a write accepts.
  // Attributes that are absent or not strings are skipped.
  for (int i = 0; i < wrecordfile::kAttributeCount; ++i) {
    const winlayer::AsfAttribute* a = reader.FindAttribute(wrecordfile::kAttributeNames[i]);
    if (!a || a->type != WMT_TYPE_STRING) continue;
    // The format line sets the title to the room name already.
    if (i == 0 && a->Text() == room) continue;
    out += Cat({"{\"attribute\": ", records::JsonString(wrecordfile::kAttributeNames[i]), ", \"value\": ",
                records::JsonString(a->Text()), "}\n"});
  }
  std::fwrite(out.data(), 1, out.size(), stdout);

  winlayer::AsfSample s;
  size_t index = 0;
  while (reader.NextSample(s)) {
    ++index;
    const auto& d = s.data;
    // Left empty when the sample does not decode, which is how the check after the branches
    // recognises a failure.
    out.clear();
    wrecordfile::DecodedRecord r;
    if (wrecordfile::DecodeRecord(d.data(), d.size(), &r)) {
      // Types differ only after this head; a type 4 record could read {"type": 4, "time": 500,
      // "values": [1, 2, 3], "text": "hi"}.
      const std::string head = Cat({"{\"type\": ", std::to_string(r.type), ", \"time\": ", U64(s.time)});
      if (r.type == wrecordfile::kRecordType4)
        out = Cat({head, ", \"values\": [", U64(r.values[0]), ", ", U64(r.values[1]), ", ", U64(r.values[2]),
                   "], \"text\": ", records::JsonString(r.text), "}\n"});
      else if (r.type == wrecordfile::kRecordType1 || r.type == wrecordfile::kRecordType2)
        out = Cat({head, ", \"value\": ", U64(r.value), ", \"flag\": ", std::to_string(r.flag), ", \"data\": \"",
                   records::Base64Encode(r.pData, r.cbData), "\"}\n"});
      else
        out = Cat({head, ", \"data\": \"", records::Base64Encode(r.pData, r.cbData), "\"}\n"});
    }
    // The dump stops at the first such sample, counted from 1. Flushing first keeps the records
    // before it ahead of the message when both go to one terminal.
    if (out.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "radidido records: %s: sample %zu (%zu bytes) is not a record\n", name.c_str(), index,
                   d.size());
      return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  // NextSample ends the loop on an error as well as at the end of the file; only Error tells which
  // it was.
  if (!reader.Error().empty()) {
    std::fprintf(stderr, "radidido records: %s: %s\n", name.c_str(), reader.Error().c_str());
    return 1;
  }
  // A file its writer never ended (a crash, a kill) or that was cut short.
  if (!reader.File().Complete() || reader.Truncated())
    std::fprintf(stderr, "radidido records: %s: incomplete: %zu records recovered\n", name.c_str(), index);
  // An incomplete file gets its warning but still counts as success, as the records that could be
  // read were printed.
  return 0;
}

struct Action {
  const char* name;
  const char* operand;
  const char* help;
  int (*run)(const std::string& file);
};

// Both the usage text and the dispatch in RunRecords come from this table, so a new action needs
// only a row here and its function.
constexpr Action kActions[] = {
    {"write", "OUT.asf", "JSON lines on standard input", RunWrite},
    {"dump", "FILE.asf", "JSON lines on standard output", RunDump},
};

CommandOptions RecordsOptionTable() {
  std::vector<std::string> synopsis;
  for (const Action& a : kActions) synopsis.push_back(Cat({"records ", a.name, " ", a.operand, "   (", a.help, ")"}));
  return CommandOptionTable(std::move(synopsis));
}

int RunRecords(int argc, char** argv) {
  const CommandOptions table = RecordsOptionTable();
  std::vector<std::string> operands;
  // A result of 0 or more is already the exit status; a negative one means the operands are ready
  // to be used.
  if (const int rc = table.ParseFor("records", argc, argv, &operands); rc >= 0) return rc;
  // A wrong number of operands or an unknown action name falls through to the usage text and exit
  // status 2.
  if (operands.size() == 2)
    for (const Action& a : kActions)
      if (operands[0] == a.name) return a.run(operands[1]);
  table.PrintUsage(stderr);
  return 2;
}

}  // namespace

RADIDIDO_COMMAND(records, "write a record file from JSON lines, or dump one as JSON lines", RunRecords,
                 RecordsOptionTable);

}  // namespace host
