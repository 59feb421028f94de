// Fuzzes the SMTP reply reader on a fuzzed byte stream that arrives in fuzzed chunks. A
// thread plays the server on a socket pair that keeps chunk boundaries (SOCK_SEQPACKET),
// so every receive of the reader gets exactly one chunk, as from a real server's sends.
// Input: the server's bytes, with 0xFF ending a chunk (two in a row: the server closes
// there), 0xFE n sending the chunk before it n more times, 0xFD x the byte x itself.
// A chunk longer than one receive is split as the kernel would split it; the stream ends a
// little after the longest reply.
// Checked beside the sanitizers: the codes do not depend on the chunks (the multi-line rule
// read over the whole stream), and the transcript is the bytes received, shown within its capacity.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "smtp/smtp_connection.h"

namespace {

using namespace postlark;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "smtp_reply_fuzz: %s\n", what);
  std::abort();
}

struct Script {
  std::vector<std::string> chunks;  // in the order sent; the peer closes after the last
};

// A stream a little longer than the longest reply passes every limit of the reader.
constexpr std::size_t MAX_STREAM = MAX_REPLY + 8 * RECEIVE_CHUNK;

Script read_script(std::string_view input) {
  Script script;
  std::string chunk;
  std::size_t total = 0;
  auto end_chunk = [&] {
    for (std::size_t at = 0; at < chunk.size() && total < MAX_STREAM; at += RECEIVE_CHUNK) {
      script.chunks.push_back(chunk.substr(at, RECEIVE_CHUNK));
      total += script.chunks.back().size();
    }
    chunk.clear();
  };
  for (std::size_t i = 0; i < input.size() && total < MAX_STREAM; ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (c == 0xFF) {
      if (chunk.empty()) return script;  // the server closes here
      end_chunk();
    } else if (c == 0xFE && i + 1 < input.size()) {
      if (chunk.empty() && !script.chunks.empty()) chunk = script.chunks.back();
      std::string repeated = chunk;
      for (unsigned n = static_cast<unsigned char>(input[++i]); n > 0; --n) repeated += chunk;
      chunk = repeated;
      end_chunk();
    } else if (c == 0xFD && i + 1 < input.size()) {
      chunk += input[++i];
    } else {
      chunk += static_cast<char>(c);
    }
  }
  end_chunk();
  return script;
}

bool is_continuation(std::string_view line) {
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
         line[2] <= '9' && line[3] == '-';
}

struct Expected {
  std::vector<int> codes;
  bool oversized = false;  // the last reply failed for its size, not for the end of the stream
};

// The codes the replies of `stream` give, read as a whole: a reply ends at its first line
// (up to LF) that is not a continuation line; one that holds more than MAX_REPLY bytes, or
// that the end of the stream cuts off, fails (-1), and so does every read after that.
Expected expected_codes(std::string_view stream) {
  Expected expected;
  std::vector<int>& codes = expected.codes;
  std::size_t pos = 0, reply_size = 0;
  for (;;) {
    std::size_t lf = stream.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(pos, lf + 1 - pos);
    pos = lf + 1;
    reply_size += line.size();
    if (reply_size > MAX_REPLY) break;
    if (!is_continuation(line)) {
      codes.push_back(reply_code(line));
      reply_size = 0;
    }
  }
  expected.oversized = reply_size + (stream.size() - pos) > MAX_REPLY;
  codes.push_back(-1);
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = read_script(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string stream;
  for (const std::string& chunk : script.chunks) stream += chunk;
  const Expected expected = expected_codes(stream);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) fault("no socket pair");
  // What fits into the socket's queue goes at once; a thread sends the rest while the
  // reader reads (the reader has gone when a send fails).
  std::size_t queued = 0;
  while (queued < script.chunks.size() &&
         send(pair[1], script.chunks[queued].data(), script.chunks[queued].size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
    ++queued;
  std::thread server;
  if (queued == script.chunks.size()) {
    close(pair[1]);
  } else {
    server = std::thread([&, queued] {
      for (std::size_t i = queued; i < script.chunks.size(); ++i)
        if (send(pair[1], script.chunks[i].data(), script.chunks[i].size(), MSG_NOSIGNAL) < 0) break;
      close(pair[1]);
    });
  }

  SmtpConnection connection;
  connection.attach(pair[0]);
  Transcript transcript;
  std::vector<int> codes;
  for (;;) {
    int code = connection.smtp_read_reply(transcript);
    codes.push_back(code);
    if (code == -1 || codes.size() > expected.codes.size()) break;
  }
  // Once failed, the reader reads nothing more: the dialogue is out of step.
  if (connection.smtp_read_reply(transcript) != -1) fault("a read after a failed one did not fail");
  close(pair[0]);
  connection.sock = -1;  // closed here, so that the server thread ends
  if (server.joinable()) server.join();

  if (codes != expected.codes) fault("the reply codes depend on how the bytes were chunked");
  // The transcript keeps a little past what it shows (a secret quoted across the cut is
  // still found whole); it shows at most its capacity, and nothing is hidden here.
  const std::string& text = transcript.text();
  const std::string shown = transcript.shown_text();
  constexpr std::size_t KEPT = TRANSCRIPT_CAPACITY - 1 + TRANSCRIPT_SLACK;
  if (text.size() > KEPT) fault("the transcript grew past what it keeps");
  if (shown.size() > TRANSCRIPT_CAPACITY - 1) fault("the transcript showed past its capacity");
  if (stream.compare(0, text.size(), text) != 0) fault("the transcript is not the bytes received");
  if (shown != text.substr(0, TRANSCRIPT_CAPACITY - 1)) fault("the transcript shows other bytes than it keeps");
  // Without an oversized reply the reader went on to the end of the stream.
  if (!expected.oversized && text.size() != std::min(stream.size(), KEPT))
    fault("the transcript lost bytes that arrived");
  return 0;
}
