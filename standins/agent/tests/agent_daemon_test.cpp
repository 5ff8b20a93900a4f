// The stand-in agent daemon, run as its own process: real PACs delivered
// through the real client library are recorded whole; malformed frames are
// logged and dropped while the daemon keeps serving; it refuses unsafe
// places to listen and stops cleanly.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "kvex_wire.h"
#include "pac_builder.h"
#include "sha256.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::connect_to;
using qrl_agent_test::Record;
using qrl_agent_test::TempDir;
using Bytes = std::vector<uint8_t>;

struct Delivered {
  int open_rc;
  int send_rc;
  int close_rc;
};

Delivered deliver(const std::string &client, int32_t authtime, int32_t endtime,
                  const Bytes &pac) {
  Delivered d{};
  qrl_session *h = nullptr;
  d.open_rc = qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h);
  if (h == nullptr) {
    d.send_rc = d.close_rc = d.open_rc;
    return d;
  }
  d.send_rc =
      qrlSendKVEXUserADW2KPAC(h, client.c_str(), authtime, endtime, pac.data(),
                              static_cast<uint32_t>(pac.size()));
  d.close_rc = qrlSessionClose(h);
  return d;
}

// Every line of the records file must be JSON that a standard parser takes.
void expect_valid_json_lines(const std::string &path) {
  const std::string cmd =
      "python3 -c 'import json,sys\n"
      "for l in open(sys.argv[1], encoding=\"utf-8\"): json.loads(l)' " +
      path;
  // A parser that is not ours: python3's json module.
  EXPECT_EQ(std::system(cmd.c_str()), 0) // NOLINT(cert-env33-c)
      << "records are not valid JSON";
}

class AgentDaemon : public ::testing::Test {
protected:
  TempDir dir_;
  qrl_test::Krb5 krb5_;
};

TEST_F(AgentDaemon, RealPacsAreRecordedWhole) {
  AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  krb5_principal client = krb5_.principal("alice@QRL.TEST");
  krb5_principal server = krb5_.principal("svc/localhost@QRL.TEST");
  krb5_keyblock *server_key = krb5_.random_key();
  krb5_keyblock *kdc_key = krb5_.random_key();
  const int32_t authtime = 1700000000;
  struct Case {
    const char *what;
    std::string name;
    Bytes pac;
    std::string recorded_name; // when JSON gives the name back otherwise
  };
  const std::vector<Case> cases = {
      {"KDC-style PAC", "alice@QRL.TEST",
       qrl_test::kdc_style_pac(krb5_.ctx, client, server, authtime, server_key,
                               kdc_key),
       ""},
      {"48 KB PAC", "alice@QRL.TEST",
       qrl_test::signed_pac(krb5_.ctx, client, authtime, server_key, kdc_key,
                            48000),
       ""},
      {"1 MiB PAC, the size the limit must admit",
       std::string(kvex_wire::kMaxNameLength - 9, 'x') + "@QRL.TEST",
       qrl_test::signed_pac(krb5_.ctx, client, authtime, server_key, kdc_key,
                            kvex_wire::kDefaultMaxPac),
       ""},
      {"name that JSON must escape", "we\"ird\\na\xffme/\x01\xc3\xa9@QRL.TEST",
       qrl_test::signed_pac(krb5_.ctx, client, authtime, server_key, kdc_key),
       // The byte that is not UTF-8 comes back as U+00FF.
       "we\"ird\\na\xc3\xbfme/\x01\xc3\xa9@QRL.TEST"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    const int32_t endtime = authtime + 36000 + static_cast<int32_t>(i);
    const Delivered d = deliver(c.name, authtime, endtime, c.pac);
    EXPECT_EQ(d.open_rc, 0);
    EXPECT_EQ(d.send_rc, 0);
    EXPECT_EQ(d.close_rc, 0);
    // Close does not wait for the agent: the record follows shortly.
    const std::vector<Record> records = agent.wait_for_records(i + 1);
    ASSERT_EQ(records.size(), i + 1);
    const Record &r = records.back();
    EXPECT_EQ(r.seq, i + 1);
    EXPECT_EQ(r.client, c.recorded_name.empty() ? c.name : c.recorded_name);
    EXPECT_EQ(r.authtime, authtime);
    EXPECT_EQ(r.endtime, endtime);
    EXPECT_EQ(r.pac_size, c.pac.size());
    EXPECT_TRUE(r.pac_parses);
    EXPECT_EQ(r.buffer_types, qrl_test::pac_types(krb5_.ctx, c.pac));
    EXPECT_EQ(r.sha256, qrl_agent::sha256_hex(c.pac.data(), c.pac.size()));
    EXPECT_EQ(r.peer_pid, getpid());
    EXPECT_EQ(r.peer_uid, geteuid());
    EXPECT_EQ(r.time.size(), std::string("2024-01-01T00:00:00.000Z").size());
  }
  // The readable line of the first delivery, in full (the readable lines
  // go out in batches; all are out once the agent has stopped).
  EXPECT_EQ(agent.stop(), 0);
  std::string types;
  for (const uint32_t t : qrl_test::pac_types(krb5_.ctx, cases[0].pac)) {
    types += (types.empty() ? "" : ",") + std::to_string(t);
  }
  const std::string out = agent.stdout_text();
  EXPECT_NE(out.find("delivery 1: client \"alice@QRL.TEST\", authtime "
                     "2023-11-14T22:13:20Z, endtime 2023-11-15T08:13:20Z, PAC "
                     "144 bytes, buffers " +
                     types + ", sha256 "),
            std::string::npos)
      << out.substr(0, 400);
  expect_valid_json_lines(agent.records_path());
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_text(), "") << "nothing here deserved a complaint";
  krb5_free_keyblock(krb5_.ctx, server_key);
  krb5_free_keyblock(krb5_.ctx, kdc_key);
  krb5_free_principal(krb5_.ctx, client);
  krb5_free_principal(krb5_.ctx, server);
}

TEST_F(AgentDaemon, PacThatDoesNotParseIsRecordedAsSuch) {
  const AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  Bytes junk(300);
  // The same junk in every run.
  std::mt19937 rng(7); // NOLINT(cert-msc32-c,cert-msc51-cpp)
  for (uint8_t &b : junk) {
    b = static_cast<uint8_t>(rng());
  }
  const Delivered d = deliver("mallory@QRL.TEST", 5, 6, junk);
  EXPECT_EQ(d.close_rc, 0);
  const std::vector<Record> records = agent.wait_for_records(1);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_FALSE(records[0].pac_parses);
  EXPECT_TRUE(records[0].buffer_types.empty());
  EXPECT_EQ(records[0].pac_size, 300U);
  EXPECT_EQ(records[0].sha256, qrl_agent::sha256_hex(junk.data(), junk.size()));
  EXPECT_TRUE(agent.wait_for_stderr("does not parse"));
}

// Each malformed stream gets its log line and its connection closed, and
// the daemon goes on serving real deliveries.
TEST_F(AgentDaemon, MalformedFramesAreLoggedAndDropped) {
  constexpr uint32_t kLimit = 4096;
  // Every case is logged: more lines than the default bound per interval.
  AgentProcess agent(dir_.path(), {"--max-frame", std::to_string(kLimit),
                                   "--log-lines", "1000"});
  const ClientSettings settings(agent.socket_path(), 5000);
  const Bytes hello = kvex_wire::hello_frame();
  const Bytes good = kvex_wire::delivery_frame("bob@R", 1, 2, Bytes(100, 9));
  auto with_hello = [&](Bytes frame) {
    frame.insert(frame.begin(), hello.begin(), hello.end());
    return frame;
  };
  auto patched = [&](size_t at, uint32_t v) {
    Bytes f = good;
    kvex_wire::put_u32(f.data() + at, v);
    return with_hello(f);
  };
  Bytes bad_magic = good;
  bad_magic[1] = 'Z';
  Bytes bad_type = good;
  bad_type[5] = 9;
  Bytes reserved = good;
  reserved[6] = 1;
  Bytes nul_name = good;
  nul_name[kvex_wire::kHeaderSize + 4 + 1] = 0;
  Bytes oversized(kvex_wire::kHeaderSize);
  kvex_wire::encode_header(oversized.data(), kvex_wire::FrameType::Delivery,
                           kLimit + 1);
  Bytes huge(kvex_wire::kHeaderSize);
  kvex_wire::encode_header(huge.data(), kvex_wire::FrameType::Delivery,
                           UINT32_MAX);
  Bytes truncated = with_hello(good);
  truncated.resize(truncated.size() - 40);
  Bytes half_header = hello;
  half_header.insert(half_header.end(), good.begin(), good.begin() + 7);
  Bytes welcome_from_client(kvex_wire::kHeaderSize);
  kvex_wire::encode_header(welcome_from_client.data(),
                           kvex_wire::FrameType::Welcome, 0);
  const size_t pac_len_at = kvex_wire::kHeaderSize + 4 + 5 + 8;
  struct Case {
    const char *what;
    Bytes stream;
    const char *logged;
    bool shut_write; // the stream ends early: the client shuts down
  };
  const std::vector<Case> cases = {
      {"bad magic", with_hello(bad_magic), "bad magic", false},
      {"bad magic before any hello", bad_magic, "bad magic", false},
      {"unknown type", with_hello(bad_type), "unknown frame type", false},
      {"reserved field set", with_hello(reserved), "reserved header field",
       false},
      {"one byte over the limit", with_hello(oversized),
       "frame larger than the limit (body of 4097 bytes, limit 4096)", false},
      {"4 GiB body", with_hello(huge), "body of 4294967295 bytes", false},
      {"name length past the body", patched(kvex_wire::kHeaderSize, 5000),
       "client name length", false},
      {"name length 0", patched(kvex_wire::kHeaderSize, 0),
       "client name length", false},
      {"PAC length lies", patched(pac_len_at, 99), "PAC length does not match",
       false},
      {"name with a NUL byte", with_hello(nul_name), "contains a NUL", false},
      {"body cut short", truncated, "in the middle of a delivery frame", true},
      {"header cut short", half_header,
       "in the middle of a frame header (7 of 12 bytes)", true},
      {"delivery before the hello", good, "delivery frame before the hello",
       false},
      {"second hello", with_hello(hello), "hello frame after the hello", false},
      {"welcome sent by a client", with_hello(welcome_from_client),
       "welcome frame after the hello", false},
      {"wrong protocol", kvex_wire::hello_frame(2, 21),
       "refusing a session for protocol 2, channel 21 (this agent serves "
       "protocol 1, channel 21)",
       false},
      {"wrong channel", kvex_wire::hello_frame(1, 22),
       "refusing a session for protocol 1, channel 22", false},
  };
  size_t recorded = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_to(agent.socket_path());
    // The daemon may close as soon as it sees the bad part: a short write
    // or a reset is fine, what counts is that it closes.
    if (send(fd, c.stream.data(), c.stream.size(), MSG_NOSIGNAL) < 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
    }
    if (c.shut_write) {
      shutdown(fd, SHUT_WR);
    }
    // The daemon closes the connection by itself (5 s is far more than it
    // needs; it is not the idle timeout, which is 10 s).
    const auto answer = qrl_agent_test::read_until_eof(fd, 5000);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the connection is still open";
    close(fd);
    EXPECT_TRUE(agent.wait_for_stderr(c.logged)) << agent.stderr_text();
    // Still serving: a real delivery goes through and is the only record.
    const Delivered d = deliver("after@R", 3, 4, Bytes(16, 1));
    EXPECT_EQ(d.close_rc, 0);
    ++recorded;
    EXPECT_EQ(agent.wait_for_records(recorded).size(), recorded);
  }
  for (const Record &r : agent.records()) {
    EXPECT_EQ(r.client, "after@R");
  }
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
}

// A PAC over the limit, sent through the library, is refused and nothing of
// it is recorded. (The client's close does not wait to hear about it: a
// frame this small is written whole before the agent reads its header.)
TEST_F(AgentDaemon, OversizedDeliveryIsRefused) {
  const AgentProcess agent(dir_.path(), {"--max-frame", "1000"});
  const ClientSettings settings(agent.socket_path(), 5000);
  deliver("big@R", 1, 2, Bytes(2000, 1));
  EXPECT_TRUE(agent.wait_for_stderr("frame larger than the limit"));
  EXPECT_EQ(deliver("small@R", 1, 2, Bytes(900, 1)).close_rc, 0);
  ASSERT_EQ(agent.wait_for_records(1).size(), 1U);
  EXPECT_EQ(agent.records()[0].client, "small@R");
}

// With the default limit, the largest body is admitted and one more byte is
// refused without reading it.
TEST_F(AgentDaemon, DefaultLimitAdmitsAOneMebibytePac) {
  const AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  const std::string name(kvex_wire::kMaxNameLength, 'n');
  EXPECT_EQ(deliver(name, 1, 2, Bytes(kvex_wire::kDefaultMaxPac, 4)).close_rc,
            0);
  EXPECT_NE(
      deliver(name, 1, 2, Bytes(kvex_wire::kDefaultMaxPac + 1, 4)).close_rc, 0);
  EXPECT_TRUE(agent.wait_for_stderr("body of 1052689 bytes, limit 1052688"));
  ASSERT_EQ(agent.wait_for_records(1).size(), 1U);
  EXPECT_EQ(agent.records()[0].pac_size, kvex_wire::kDefaultMaxPac);
}

// The records file stops taking lines (a pipe that nobody reads, its
// buffer one page): the agent still takes every delivery, holds back the
// ones its queue has no room for, and still answers new logins at once. On
// SIGTERM, everything it received is recorded before it exits, in the order
// the logins were made.
TEST_F(AgentDaemon, StuckRecordsFileLosesAndReordersNothing) {
  const std::string fifo = dir_.path() + "/records.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  AgentProcess agent(dir_.path(), {"--records", fifo, "--queue-length", "2"});
  const ClientSettings settings(agent.socket_path(), 5000);
  krb5_principal client = krb5_.principal("alice@QRL.TEST");
  krb5_keyblock *key = krb5_.random_key();
  const Bytes pac = qrl_test::signed_pac(krb5_.ctx, client, 1, key, key);
  constexpr int kLogins = 60; // far more than the pipe and the queue hold
  auto name = [](int i) { return "user" + std::to_string(i) + "@QRL.TEST"; };
  for (int i = 0; i < kLogins; ++i) {
    const Delivered d = deliver(name(i), i, i, pac);
    ASSERT_EQ(d.close_rc, 0) << i;
  }
  // Held up: the readable lines come after the records-file lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto count_lines = [&agent] {
    const std::string out = agent.stdout_text();
    size_t n = 0;
    for (size_t at = out.find(": delivery "); at != std::string::npos;
         at = out.find(": delivery ", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_LT(count_lines(), size_t{kLogins} / 2)
      << "the records were not held up";
  const auto t0 = std::chrono::steady_clock::now();
  qrl_session *h = nullptr;
  ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h), 0);
  EXPECT_EQ(qrlSessionClose(h), 0);
  EXPECT_LT(qrl_agent_test::ms_since(t0), 1000)
      << "a stuck recorder delayed the welcome";

  int status = -1;
  std::thread stopper([&agent, &status] { status = agent.stop(SIGTERM); });
  // Reads the pipe to its end, which comes when the agent exits.
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  std::string text;
  char buf[4096];
  for (ssize_t n = 0; (n = read(reader, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(n, 0) << std::strerror(errno);
    text.append(buf, static_cast<size_t>(n));
  }
  stopper.join();
  close(reader);
  EXPECT_EQ(status, 0) << agent.stderr_text();
  std::vector<Record> records;
  for (size_t start = 0, nl = 0;
       (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    Record r;
    ASSERT_TRUE(
        qrl_agent_test::parse_record(text.substr(start, nl - start), &r));
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), size_t{kLogins}) << "deliveries lost";
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_EQ(records[i].seq, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(records[i].client, name(i)) << "records out of order";
    EXPECT_TRUE(records[i].pac_parses);
  }
  EXPECT_EQ(count_lines(), size_t{kLogins});
  EXPECT_NE(agent.stdout_text().find("stopped after 60 deliveries"),
            std::string::npos);
  EXPECT_EQ(agent.stderr_text(), "");
  krb5_free_keyblock(krb5_.ctx, key);
  krb5_free_principal(krb5_.ctx, client);
}

// A records file that refuses the line: the delivery is said to be lost,
// with the reason, and is not counted; the agent goes on serving.
TEST_F(AgentDaemon, RecordsThatCannotBeWrittenAreLoggedAsLost) {
  AgentProcess agent(dir_.path(), {"--records", "/dev/full"});
  const ClientSettings settings(agent.socket_path(), 5000);
  EXPECT_EQ(deliver("alice@QRL.TEST", 1, 2, Bytes(8, 1)).close_rc, 0);
  EXPECT_TRUE(agent.wait_for_stderr(
      "cannot write to the records file /dev/full: No space left on device; "
      "the delivery for \"alice@QRL.TEST\" from pid " +
      std::to_string(getpid())))
      << agent.stderr_text();
  EXPECT_TRUE(agent.wait_for_stderr("is lost (is the disk full?)"));
  EXPECT_EQ(deliver("bob@QRL.TEST", 1, 2, Bytes(8, 1)).close_rc, 0);
  EXPECT_TRUE(agent.wait_for_stderr("the delivery for \"bob@QRL.TEST\""));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_NE(agent.stdout_text().find("stopped after 0 deliveries"),
            std::string::npos);
}

// A client that opens a session and then sends nothing gives its slot up
// to the next login that waits for it, long before the idle timeout.
TEST_F(AgentDaemon, StuckSessionGivesItsSlotUpToTheNextLogin) {
  const AgentProcess agent(
      dir_.path(), {"--max-connections", "1", "--idle-timeout-ms", "60000"});
  const ClientSettings settings(agent.socket_path(), 5000);
  qrl_session *stuck = nullptr;
  ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &stuck), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const Delivered d = deliver("next@R", 1, 2, Bytes(8, 1));
  const double ms = qrl_agent_test::ms_since(t0);
  std::printf("[ figures  ] login behind a stuck session: %.1f ms, idle "
              "timeout 60 s\n",
              ms);
  EXPECT_EQ(d.open_rc, 0);
  EXPECT_EQ(d.close_rc, 0);
  EXPECT_LT(ms, 30000) << "waited for the idle timeout";
  EXPECT_TRUE(agent.wait_for_stderr(
      "ms after its welcome while another client waits for a connection "
      "slot (--max-connections 1); closing the connection"))
      << agent.stderr_text();
  ASSERT_EQ(agent.wait_for_records(1).size(), 1U);
  EXPECT_EQ(agent.records()[0].client, "next@R");
  EXPECT_NE(qrlSendKVEXUserADW2KPAC(stuck, "late@R", 1, 2, "x", 1), 0)
      << "the agent closed the stuck session";
  qrlSessionClose(stuck);
}

TEST_F(AgentDaemon, SilentConnectionIsClosed) {
  const AgentProcess agent(dir_.path(), {"--idle-timeout-ms", "200"});
  const int fd = connect_to(agent.socket_path());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(qrl_agent_test::read_until_eof(fd, 5000).empty());
  EXPECT_LT(qrl_agent_test::ms_since(t0), 4000);
  close(fd);
  EXPECT_TRUE(agent.wait_for_stderr("silent for 200 ms"));
  const ClientSettings settings(agent.socket_path(), 5000);
  EXPECT_EQ(deliver("x@R", 1, 2, Bytes(8, 1)).close_rc, 0);
}

// SIGTERM and SIGINT: stop accepting, close what is open, remove the
// socket, exit 0.
TEST_F(AgentDaemon, StopsCleanlyOnSignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    AgentProcess agent(dir.path(), {"--allow-user", "4321"});
    const ClientSettings settings(agent.socket_path(), 5000);
    ASSERT_EQ(deliver("before@R", 1, 2, Bytes(8, 1)).close_rc, 0);
    qrl_session *idle = nullptr; // a session open while the agent stops
    ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &idle),
              0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.stop(sig), 0);
    EXPECT_LT(qrl_agent_test::ms_since(t0), 5000);
    struct stat st {};
    for (const char *suffix : {"", ".root", ".refused", ".uid.4321"}) {
      EXPECT_NE(lstat((agent.socket_path() + suffix).c_str(), &st), 0)
          << "socket" << suffix << " left behind";
      EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_NE(qrlSendKVEXUserADW2KPAC(idle, "late@R", 1, 2, "x", 1), 0)
        << "the agent closed the session when it stopped";
    EXPECT_NE(qrlSessionClose(idle), 0);
    qrl_session *h = nullptr;
    EXPECT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h),
              -ENOENT);
    EXPECT_NE(agent.stdout_text().find("stopped after 1 deliveries"),
              std::string::npos);
  }
}

TEST_F(AgentDaemon, SocketModeAndDirectory) {
  const std::string sub = dir_.path() + "/run-quorral";
  {
    const AgentProcess agent(dir_.path(), {}, sub + "/kvex.sock");
    struct stat st {};
    ASSERT_EQ(lstat((sub + "/kvex.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U)
        << "with no one else allowed, only the agent's user (and root)";
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat((sub + "/kvex.sock.root").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U)
        << "root's socket: the agent's user and root only";
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat((sub + "/kvex.sock.refused").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666U)
        << "the refusal socket: every local user hears why it is refused";
    ASSERT_EQ(lstat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U) << "created directory";
    EXPECT_EQ(st.st_uid, geteuid());
  }
  const auto acl_text = [](const std::string &path) {
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) {
      return "no ACL: " + std::string(std::strerror(errno));
    }
    char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string s = text;
    acl_free(text);
    acl_free(acl);
    return s;
  };
  {
    // The allowed users and groups get ACL entries; nobody else gets in.
    // Root's socket gets none, and an allowed user's own socket that user's
    // only, even where the directory's default ACL would give a new file
    // others. A user allowed only through a group has no socket of its own.
    const std::string d = dir_.path() + "/default-acl";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    acl_t dflt =
        acl_from_text("u::rwx,u:4321:rwx,u:4330:rwx,g::r-x,m::rwx,o::r-x");
    ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_DEFAULT, dflt), 0);
    acl_free(dflt);
    const AgentProcess agent(dir_.path(),
                             {"--allow-user", "4321", "--allow-group", "4243"},
                             d + "/kvex.sock");
    EXPECT_EQ(acl_text(agent.socket_path()),
              "user::rw-,user:4321:rw-,group::---,group:4243:rw-,"
              "mask::rw-,other::---");
    EXPECT_EQ(acl_text(agent.socket_path() + ".root"),
              "user::rw-,group::---,other::---");
    EXPECT_EQ(acl_text(agent.socket_path() + ".uid.4321"),
              "user::rw-,user:4321:rw-,group::---,mask::rw-,other::---");
    struct stat st {};
    ASSERT_EQ(lstat((agent.socket_path() + ".uid.4321").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660U) << "0600 and the ACL mask";
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_NE(lstat((agent.socket_path() + ".uid.4243").c_str(), &st), 0);
  }
  const AgentProcess agent(dir_.path(), {"--socket-mode", "644"});
  struct stat st {};
  ASSERT_EQ(lstat(agent.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U) << "a mode given is kept as it is";
}

// The agent will not listen where another user could swap its socket, and
// will not take over a live agent's socket or a file that is not a socket.
TEST_F(AgentDaemon, RefusesUnsafePlacesToListen) {
  struct Case {
    const char *what;
    std::function<std::string(const std::string &)> prepare; // -> socket path
    const char *logged;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"directory writable by others",
       [](const std::string &d) {
         mkdir((d + "/open").c_str(), 0777);
         chmod((d + "/open").c_str(), 0777);
         return d + "/open/kvex.sock";
       },
       "writable by group or others (mode 0777)", false},
      {"group-writable directory",
       [](const std::string &d) {
         mkdir((d + "/grp").c_str(), 0770);
         chmod((d + "/grp").c_str(), 0770);
         return d + "/grp/kvex.sock";
       },
       "writable by group or others (mode 0770)", false},
      {"directory is a symlink",
       [](const std::string &d) {
         mkdir((d + "/real").c_str(), 0755);
         symlink((d + "/real").c_str(), (d + "/link").c_str());
         return d + "/link/kvex.sock";
       },
       "is not a directory (or is a symlink)", false},
      {"parent missing",
       [](const std::string &d) { return d + "/a/b/kvex.sock"; },
       "create its parent first", false},
      {"a regular file where the socket goes",
       [](const std::string &d) {
         close(open((d + "/kvex.sock").c_str(), O_WRONLY | O_CREAT, 0600));
         return d + "/kvex.sock";
       },
       "exists and is not a socket", false},
      {"directory owned by another user",
       [](const std::string &d) {
         mkdir((d + "/theirs").c_str(), 0755);
         chown((d + "/theirs").c_str(), qrl_agent_test::nobody_uid(),
               static_cast<gid_t>(-1));
         return d + "/theirs/kvex.sock";
       },
       "not by this agent's uid", true},
      // Every directory on the way counts: whoever can rename an entry of
      // a parent can put a directory of their own in the socket
      // directory's place.
      {"a parent writable by others without the sticky bit",
       [](const std::string &d) {
         mkdir((d + "/open").c_str(), 0777);
         chmod((d + "/open").c_str(), 0777);
         mkdir((d + "/open/run").c_str(), 0755);
         return d + "/open/run/kvex.sock";
       },
       "/open on the way to it is writable by group or others (mode 0777) "
       "without the sticky bit",
       false},
      {"a parent owned by another user",
       [](const std::string &d) {
         mkdir((d + "/theirs").c_str(), 0755);
         mkdir((d + "/theirs/run").c_str(), 0755);
         chown((d + "/theirs").c_str(), qrl_agent_test::nobody_uid(),
               static_cast<gid_t>(-1));
         return d + "/theirs/run/kvex.sock";
       },
       "/theirs on the way to it is owned by uid", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipping '%s': needs root to chown a directory\n", c.what);
      continue;
    }
    TempDir dir;
    const std::string path = c.prepare(dir.path());
    const auto r = qrl_agent_test::run_agent_once(
        dir.path(), {"--socket", path, "--records", dir.path() + "/r.jsonl"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
}

// The socket directory swapped for a symlink to another directory right
// after a bind, before the socket's mode is set (the agent made to wait
// there by QRL_STANDIN_AGENT_TEST_DELAY_MS): the mode goes to the socket
// bound, in the directory the agent checked, and what the symlink leads to
// is left as it was.
TEST_F(AgentDaemon, SocketDirectorySwappedBeforeTheModesIsHarmless) {
  const std::string run = dir_.path() + "/run";
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string secret = elsewhere + "/kvex.sock.refused";
  close(open(secret.c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  setenv("QRL_STANDIN_AGENT_TEST_DELAY_MS", "1000", 1);
  std::unique_ptr<AgentProcess> agent;
  std::thread start([&] {
    agent = std::make_unique<AgentProcess>(
        dir_.path(), std::vector<std::string>{}, run + "/kvex.sock");
  });
  // The refusal socket is bound last: swap as soon as it is there.
  struct stat st {};
  for (int i = 0;
       i < 500 && lstat((run + "/kvex.sock.refused").c_str(), &st) != 0; ++i) {
    usleep(2000);
  }
  EXPECT_EQ(rename(run.c_str(), (run + ".checked").c_str()), 0);
  EXPECT_EQ(symlink(elsewhere.c_str(), run.c_str()), 0);
  start.join();
  unsetenv("QRL_STANDIN_AGENT_TEST_DELAY_MS");
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U) << "the file the symlink leads to";
  ASSERT_EQ(lstat((run + ".checked/kvex.sock.refused").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666U) << "the refusal socket bound";
  EXPECT_EQ(agent->stop(), 0);
  EXPECT_NE(lstat((run + ".checked/kvex.sock").c_str(), &st), 0)
      << "removed from the directory it was bound in";
}

// Nor will it write its records or PAC copies where another user could
// steer them: into her directory, a directory she can write, through a
// symlink, into a FIFO or a file of hers at a name it writes. Each refusal
// says what to change, and nothing is written.
TEST_F(AgentDaemon, RefusesOutputPathsOthersCouldSteer) {
  const uid_t nobody = qrl_agent_test::nobody_uid();
  auto theirs = [nobody](const std::string &path, mode_t mode) {
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    if (geteuid() == 0) {
      chown(path.c_str(), nobody, static_cast<gid_t>(-1));
    }
    return path;
  };
  auto file_of_theirs = [nobody](const std::string &path) {
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    if (geteuid() == 0) {
      chown(path.c_str(), nobody, static_cast<gid_t>(-1));
    }
  };
  struct Case {
    const char *what;
    // -> the options that name the output
    std::function<std::vector<std::string>(const std::string &)> prepare;
    const char *logged;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"--pac-dir owned by another user",
       [&](const std::string &d) {
         return std::vector<std::string>{"--pac-dir", theirs(d + "/p", 0755)};
       },
       "for --pac-dir: it is owned by uid", true},
      {"--pac-dir made in a directory of another user",
       [&](const std::string &d) {
         return std::vector<std::string>{"--pac-dir",
                                         theirs(d + "/p", 0755) + "/pacs"};
       },
       "for --pac-dir: it is owned by uid", true},
      {"--pac-dir writable by others",
       [&](const std::string &d) {
         mkdir((d + "/p").c_str(), 0777);
         chmod((d + "/p").c_str(), 0777);
         return std::vector<std::string>{"--pac-dir", d + "/p"};
       },
       "for --pac-dir: it is writable by group or others (mode 0777)", false},
      {"--pac-dir is a symlink",
       [&](const std::string &d) {
         mkdir((d + "/real").c_str(), 0700);
         symlink((d + "/real").c_str(), (d + "/p").c_str());
         return std::vector<std::string>{"--pac-dir", d + "/p"};
       },
       "for --pac-dir: it is a symlink", false},
      {"a file of another user at a name the agent writes",
       [&](const std::string &d) {
         mkdir((d + "/p").c_str(), 0700);
         file_of_theirs(d + "/p/1.pac");
         return std::vector<std::string>{"--pac-dir", d + "/p"};
       },
       "/p/1.pac is a name the agent writes and it is owned by uid", true},
      {"a FIFO at a name the agent writes",
       [&](const std::string &d) {
         mkdir((d + "/p").c_str(), 0700);
         mkfifo((d + "/p/2.pac").c_str(), 0666);
         return std::vector<std::string>{"--pac-dir", d + "/p"};
       },
       "/p/2.pac is a name the agent writes and it is a FIFO", false},
      {"--records through a symlink",
       [&](const std::string &d) {
         close(open((d + "/root-only").c_str(), O_WRONLY | O_CREAT, 0600));
         symlink((d + "/root-only").c_str(), (d + "/r.jsonl").c_str());
         return std::vector<std::string>{"--records", d + "/r.jsonl"};
       },
       "refusing the records file", false},
      {"--records in a directory of another user",
       [&](const std::string &d) {
         return std::vector<std::string>{"--records",
                                         theirs(d + "/r", 0755) + "/r.jsonl"};
       },
       "for --records: it is owned by uid", true},
      {"--records in a directory writable by others",
       [&](const std::string &d) {
         mkdir((d + "/r").c_str(), 0777);
         chmod((d + "/r").c_str(), 0777);
         return std::vector<std::string>{"--records", d + "/r/r.jsonl"};
       },
       "for --records: it is writable by group or others (mode 0777)", false},
      {"--records is a file of another user",
       [&](const std::string &d) {
         file_of_theirs(d + "/r.jsonl");
         return std::vector<std::string>{"--records", d + "/r.jsonl"};
       },
       "refusing the records file", true},
      {"--records is a FIFO of another user",
       [&](const std::string &d) {
         mkfifo((d + "/r.jsonl").c_str(), 0666);
         if (geteuid() == 0) {
           chown((d + "/r.jsonl").c_str(), nobody, static_cast<gid_t>(-1));
         }
         return std::vector<std::string>{"--records", d + "/r.jsonl"};
       },
       "it is a FIFO owned by uid", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipping '%s': needs root to chown\n", c.what);
      continue;
    }
    TempDir dir;
    std::vector<std::string> args = {"--socket", dir.path() + "/kvex.sock"};
    const std::vector<std::string> output = c.prepare(dir.path());
    if (output[0] == "--pac-dir") {
      args.insert(args.end(), {"--records", dir.path() + "/ours.jsonl"});
    }
    args.insert(args.end(), output.begin(), output.end());
    const auto r = qrl_agent_test::run_agent_once(dir.path(), args, 2000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
    struct stat st {};
    if (stat((dir.path() + "/root-only").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_size, 0) << "written through the symlink";
    }
  }
}

// Root's sessions (and those of the agent's own user, which this test
// runs as) go to the root socket: they are served while the shared socket
// is no socket at all. With the root socket gone (an agent from before
// it) or left behind by a dead agent, they go to the shared socket.
TEST_F(AgentDaemon, RootsSessionsTakeTheRootSocketAndFallBack) {
  const AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  const std::string &path = agent.socket_path();
  const std::string root = path + ".root";
  ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(deliver("through-root@R", 1, 2, Bytes(8, 1)).close_rc, 0);
  ASSERT_EQ(rename((path + ".moved").c_str(), path.c_str()), 0);

  ASSERT_EQ(rename(root.c_str(), (root + ".moved").c_str()), 0);
  EXPECT_EQ(deliver("no-root-socket@R", 1, 2, Bytes(8, 1)).close_rc, 0);
  close(qrl_agent_test::listen_at(root)); // bound, nobody listening
  EXPECT_EQ(deliver("stale-root-socket@R", 1, 2, Bytes(8, 1)).close_rc, 0);
  unlink(root.c_str());
  ASSERT_EQ(rename((root + ".moved").c_str(), root.c_str()), 0);

  const auto records = agent.wait_for_records(3);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].client, "through-root@R");
  EXPECT_EQ(records[1].client, "no-root-socket@R");
  EXPECT_EQ(records[2].client, "stale-root-socket@R");
}

TEST_F(AgentDaemon, LiveAgentKeptAndStaleSocketReplaced) {
  {
    const AgentProcess first(dir_.path());
    TempDir other;
    const auto r = qrl_agent_test::run_agent_once(
        other.path(), {"--socket", first.socket_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another agent is already listening"),
              std::string::npos)
        << r.err;
    const ClientSettings settings(first.socket_path(), 5000);
    EXPECT_EQ(deliver("still@R", 1, 2, Bytes(8, 1)).close_rc, 0)
        << "the first agent must keep its socket";
  }
  // A socket left by an agent that was killed is taken over.
  {
    AgentProcess killed(dir_.path());
    EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
  }
  struct stat st {};
  ASSERT_EQ(lstat((dir_.path() + "/kvex.sock").c_str(), &st), 0);
  const AgentProcess second(dir_.path());
  const ClientSettings settings(second.socket_path(), 5000);
  EXPECT_EQ(deliver("new@R", 1, 2, Bytes(8, 1)).close_rc, 0);
}

// --pac-dir: each recorded PAC, byte for byte, in <seq>.pac (0600), there
// by the time its record is; the directory is made when missing.
// The root socket and the users' sockets that an agent killed before its
// stop left behind are removed at the next start, when they are sockets of
// the agent's user that nobody listens on; another user's are left alone,
// and each is said.
TEST_F(AgentDaemon, StaleOwnSocketsAreRemovedAndOthersLeftAlone) {
  const std::string sock = dir_.path() + "/kvex.sock";
  close(qrl_agent_test::listen_at(sock + ".uid.999")); // bound, not listened
  close(qrl_agent_test::listen_at(sock + ".root"));
  const bool root = geteuid() == 0;
  if (root) {
    const uid_t nobody = qrl_agent_test::nobody_uid();
    close(open((sock + ".uid.998").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(chown((sock + ".uid.998").c_str(), nobody, nobody), 0);
    close(qrl_agent_test::listen_at(sock + ".uid.997"));
    ASSERT_EQ(lchown((sock + ".uid.997").c_str(), nobody, nobody), 0);
  }
  AgentProcess agent(dir_.path());
  const std::string err = agent.stderr_text();
  struct stat st {};
  EXPECT_NE(lstat((sock + ".uid.999").c_str(), &st), 0);
  EXPECT_NE(err.find("removed " + sock +
                     ".uid.999, a socket left behind by an agent that did "
                     "not stop cleanly"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("removed " + sock + ".root"), std::string::npos) << err;
  const ClientSettings settings(agent.socket_path(), 5000);
  EXPECT_EQ(deliver("root@R", 1, 2, Bytes(8, 1)).close_rc, 0);
  if (root) {
    EXPECT_EQ(lstat((sock + ".uid.998").c_str(), &st), 0);
    EXPECT_EQ(lstat((sock + ".uid.997").c_str(), &st), 0);
    EXPECT_NE(
        err.find("leaving " + sock + ".uid.998 alone: it is not a socket"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("leaving " + sock +
                       ".uid.997 alone: it is a socket "
                       "of uid " +
                       std::to_string(qrl_agent_test::nobody_uid())),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(agent.wait_for_records(1).size(), 1U);
}

TEST_F(AgentDaemon, PacDirHoldsEachRecordedPac) {
  const std::string pacs = dir_.path() + "/pacs";
  {
    const AgentProcess agent(dir_.path(), {"--pac-dir", pacs});
    const ClientSettings settings(agent.socket_path(), 5000);
    const std::vector<Bytes> sent = {Bytes(144, 1), Bytes(70000, 2)};
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(deliver("alice@R", 1, 2, sent[i]).close_rc, 0);
      ASSERT_EQ(agent.wait_for_records(i + 1).size(), i + 1);
      const std::string file = pacs + "/" + std::to_string(i + 1) + ".pac";
      const std::string got = qrl_agent_test::read_file(file);
      EXPECT_EQ(Bytes(got.begin(), got.end()), sent[i]) << file;
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600U);
    }
    struct stat st {};
    ASSERT_EQ(stat(pacs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
  }
  TempDir other;
  const auto r = qrl_agent_test::run_agent_once(
      other.path(), {"--socket", other.path() + "/kvex.sock", "--pac-dir",
                     other.path() + "/no/such/dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot examine the directory " + other.path() +
                       "/no/such for --pac-dir: No such file or directory; "
                       "create it"),
            std::string::npos)
      << r.err;
}

TEST_F(AgentDaemon, UsageErrorsSayWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    const char *logged;
  };
  const std::vector<Case> cases = {
      {{"--max-frame", "abc"}, "--max-frame needs a number from 17"},
      {{"--max-frame", "-1"}, "--max-frame needs a number"},
      {{"--socket-mode", "999"}, "--socket-mode needs an octal mode"},
      {{"--bogus", "1"}, "unknown option '--bogus'"},
      {{"--socket"}, "missing value: '--socket'"},
      {{"--group", "no-such-group-qrl"}, "no group named"},
      {{"--allow-user", "no-such-user-qrl"},
       "--allow-user: no user named 'no-such-user-qrl' (give a user name "
       "from /etc/passwd or a number)"},
      {{"--allow-group", "no-such-group-qrl"},
       "--allow-group: no group named 'no-such-group-qrl'"},
      {{"--allow-user", "-1"}, "--allow-user: no user named '-1'"},
      {{"--min-rate", "0"}, "--min-rate needs a number from 1"},
      {{"--hello-timeout-ms", "0"}, "--hello-timeout-ms needs a number"},
      {{"--socket", std::string(200, 'p')}, "choose a shorter --socket"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    const auto r = qrl_agent_test::run_agent_once(dir_.path(), c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  }
}

} // namespace
