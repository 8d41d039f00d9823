// Test support: a live-stream server on the loopback interface, as a user
// would run one: ffmpeg listening for rtmp, srt or udp and copying what it
// receives into a file, which the test then decodes.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A port on 127.0.0.1 that nothing listens on now (SOCK_STREAM or SOCK_DGRAM).
int FreeLoopbackPort(int type);

class CStreamListener {
 public:
  CStreamListener() = default;
  ~CStreamListener() { Kill(); }
  CStreamListener(const CStreamListener&) = delete;
  CStreamListener& operator=(const CStreamListener&) = delete;

  // Starts ffmpeg listening for `scheme` ("rtmp", "srt", "udp") on a free
  // port (or the one given), copying the stream into `out`; waits until it
  // accepts (rtmp, srt). False with the reason in Error().
  bool Start(const std::string& scheme, const std::string& out, int port = 0);
  // The URL a sender streams to.
  const std::string& Url() const { return m_url; }
  int Port() const { return m_port; }
  // Waits up to timeoutMs for ffmpeg to end by itself (the stream ended); its exit status, or -1.
  int Wait(int timeoutMs);
  // Ends it at once, as a crash would.
  void Kill();
  const std::string& Error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_url, m_error;
};

}  // namespace testsupport
